#include "windows/Application.h"

#include <cxxabi.h>

#include <QApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "text/ApplicationTitle.h"
#include "windows/CommandLine.h"
#include "windows/ErrorReport.h"

namespace windows {
namespace {

// The error's class name without its namespace, as the report names it.
QString kindOf(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  QString name = QString::fromUtf8(status == 0 ? demangled : typeid(error).name());
  std::free(demangled);
  const qsizetype scope = name.lastIndexOf(QStringLiteral("::"));
  return scope < 0 ? name : name.mid(scope + 2);
}

// Carries a request to end from the thread that waits for it to the window
// thread, where `onRequest` runs inside whichever event loop is running
// then (the main one, or the start-up box's). The waiting thread outlives
// this object, so what it touches is shared with it; disarmed before the
// application goes, a late request touches nothing.
class EndRequests {
 public:
  EndRequests(const std::function<void()>& waitForRequest, QObject& context, std::function<void()> onRequest)
      : target_(std::make_shared<Target>()) {
    if (!waitForRequest) return;
    target_->context = &context;
    target_->onRequest = std::move(onRequest);
    std::thread([target = target_, waitForRequest] {
      waitForRequest();
      std::lock_guard lock(target->mutex);
      if (target->context) QMetaObject::invokeMethod(target->context, target->onRequest, Qt::QueuedConnection);
    }).detach();
  }
  ~EndRequests() {
    std::lock_guard lock(target_->mutex);
    target_->context = nullptr;
  }
  EndRequests(const EndRequests&) = delete;
  EndRequests& operator=(const EndRequests&) = delete;

 private:
  struct Target {
    std::mutex mutex;
    QObject* context = nullptr;        // guarded by mutex; null once disarmed
    std::function<void()> onRequest;  // set before the thread starts
  };
  std::shared_ptr<Target> target_;
};

}  // namespace

int runApplication(int& argc, char** argv, DisplayProbe& display, const MainWindowFactory& createMainWindow,
                   const ApplicationOptions& options) {
  if (const auto& problem = display.problem()) {
    std::fprintf(stderr, "%s: %s\n", text::applicationTitle(argv[0]).c_str(), problem->c_str());
    return 1;
  }
  QApplication application(argc, argv);
  display.close();
  dropReportsOnceQuitting(application);
  std::unique_ptr<QWidget> window;
  // Before the window exists, a request can only be seen from the start-up
  // box's loop: it ends the box, and the failed start.
  const EndRequests endRequests(options.waitForEndRequest, application, [&window] {
    if (window)
      window->close();
    else
      QCoreApplication::exit(1);
  });
  try {
    window = createMainWindow();
  } catch (const std::exception& error) {
    reportApplicationError(kindOf(error), QFileInfo(QString::fromLocal8Bit(argv[0])).fileName(),
                           QString::fromUtf8(error.what()));
    return 1;
  }
  if (!window) return 0;  // the start was called off, in order
  window->show();
  return application.exec();
}

int refuseToStart(int& argc, char** argv, DisplayProbe& display, const std::string& program,
                  const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), problem.c_str());
  std::fflush(stderr);
  if (display.problem()) return kBadArgumentExitCode;  // stderr is all there is
  QApplication application(argc, argv);
  display.close();
  reportStartRefusal(problem);
  return kBadArgumentExitCode;
}

}  // namespace windows
