// The relay program. With a display it shows its empty window and runs until
// the window is closed; without one it runs as a service. SIGINT and SIGTERM
// mean the same as closing the window: the orderly shutdown, then exit 0.
// `Server [ADDRESS][:PORT]` says where it listens: by default every IPv4
// address, port 1234.

#include <QApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "net/SocketError.h"
#include "server/CommandLine.h"
#include "server/ProcessSetup.h"
#include "server/Relay.h"
#include "server/uServer.h"
#include "windows/ErrorReport.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool hasDisplay() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"); }

void reportOnStderr(const char* message) {
  std::fprintf(stderr, "Server: %s\n", message);
  std::fflush(stderr);
}

// Runs the relay with no window until a termination signal arrives.
int runService(const net::Endpoint& address) {
  try {
    server::Relay relay(address);
    server::waitForTerminationSignal();
    try {
      relay.shutdown();
    } catch (const net::NetError& e) {
      reportOnStderr(e.what());
      std::_Exit(1);  // threads still run; leave without tearing them down
    }
  } catch (const net::NetError& e) {
    reportOnStderr(e.what());
    return 1;
  }
  return 0;
}

// Closes the window when a termination signal arrives. The waiting thread
// outlives this object, so what it touches is shared with it; disarmed
// before the window goes away, a late signal touches nothing.
class SignalToClose {
 public:
  explicit SignalToClose(QWidget* window) : target_(std::make_shared<Target>()) {
    target_->window = window;
    std::thread([target = target_] {
      server::waitForTerminationSignal();
      std::lock_guard lock(target->mutex);
      if (target->window) QMetaObject::invokeMethod(target->window, &QWidget::close, Qt::QueuedConnection);
    }).detach();
  }
  ~SignalToClose() {
    std::lock_guard lock(target_->mutex);
    target_->window = nullptr;
  }
  SignalToClose(const SignalToClose&) = delete;
  SignalToClose& operator=(const SignalToClose&) = delete;

 private:
  struct Target {
    std::mutex mutex;
    QWidget* window = nullptr;  // guarded by mutex
  };
  std::shared_ptr<Target> target_;
};

int runWindowed(int argc, char** argv, const net::Endpoint& address) {
  QApplication app(argc, argv);
  std::unique_ptr<server::TForm1> form;
  try {
    form = std::make_unique<server::TForm1>(address);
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
    reportOnStderr(net::TerminateThreadTimeout().what());
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const server::Command command = server::parseCommandLine(windows::wordsOf(argc, argv));
  if (command.line.action != windows::CommandLine::Action::Run)
    return windows::answer(command.line, server::commandLineSyntax(windows::programName(argv[0])), std::cout,
                           std::cerr);
  server::blockTerminationSignals();
  server::raiseDescriptorLimit();
  if (!hasDisplay()) return runService(command.address);
  return runWindowed(argc, argv, command.address);
}
