// The relay program. With a display it shows its empty window and runs until
// the window is closed; without one it runs as a service. SIGINT and SIGTERM
// mean the same as closing the window: the orderly shutdown, then exit 0.

#include <QApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "net/SocketError.h"
#include "protocol/Protocol.h"
#include "server/Relay.h"
#include "server/uServer.h"
#include "windows/ErrorReport.h"

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocked before any thread starts, so that every thread inherits the mask
// and only the one that waits for them receives them.
void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int waitForTerminationSignal() {
  const sigset_t set = terminationSignals();
  int signal = 0;
  sigwait(&set, &signal);
  return signal;
}

// Every client costs a descriptor; the soft limit is often far below the
// hard one, so take all that is allowed.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool hasDisplay() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"); }

void reportStartFailure(const net::NetError& error) {
  std::fprintf(stderr, "Server: %s\n", error.what());
  std::fflush(stderr);
}

void reportTerminateTimeout(const char* message) {
  std::fprintf(stderr, "Server: %s\n", message);
  std::fflush(stderr);
}

// Runs the relay with no window until a termination signal arrives.
int runService() {
  try {
    server::Relay relay(protocol::kPort);
    waitForTerminationSignal();
    try {
      relay.shutdown();
    } catch (const net::NetError& e) {
      reportTerminateTimeout(e.what());
      std::_Exit(1);  // threads still run; leave without tearing them down
    }
  } catch (const net::NetError& e) {
    reportStartFailure(e);
    return 1;
  }
  return 0;
}

// Closes the window when a termination signal arrives; disarmed before the
// window goes away so that a late signal touches nothing.
class SignalToClose {
 public:
  explicit SignalToClose(QWidget* window) : window_(window) {
    std::thread([this] {
      waitForTerminationSignal();
      std::lock_guard lock(mutex_);
      if (window_) QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
    }).detach();
  }
  ~SignalToClose() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QWidget* window_;  // guarded by mutex_
};

int runWindowed(int argc, char** argv) {
  QApplication app(argc, argv);
  std::unique_ptr<server::TForm1> form;
  try {
    form = std::make_unique<server::TForm1>(protocol::kPort);
  } catch (const net::NetError& e) {
    // Written to stderr as well as shown.
    windows::showApplicationError(e.kind(), QFileInfo(QString::fromLocal8Bit(argv[0])).fileName(),
                                  QString::fromUtf8(e.what()));
    return 1;
  }
  form->show();
  {
    SignalToClose closer(form.get());
    app.exec();
  }
  if (form->shutdownFailed()) {
    reportTerminateTimeout("Terminate Thread Timeout");
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  blockTerminationSignals();
  raiseDescriptorLimit();
  if (!hasDisplay()) return runService();
  return runWindowed(argc, argv);
}
