#include "windows/Application.h"

#include <cxxabi.h>

#include <QApplication>
#include <QFileInfo>
#include <cstdlib>
#include <typeinfo>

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

}  // namespace

int runApplication(int& argc, char** argv, const MainWindowFactory& createMainWindow) {
  QApplication application(argc, argv);
  dropReportsOnceQuitting(application);
  std::unique_ptr<QWidget> window;
  try {
    window = createMainWindow();
  } catch (const std::exception& error) {
    showApplicationError(kindOf(error), QFileInfo(QString::fromLocal8Bit(argv[0])).fileName(),
                         QString::fromUtf8(error.what()));
    return 1;
  }
  window->show();
  return application.exec();
}

}  // namespace windows
