#include "windows/ErrorReport.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <string>

#include "windows/ApplicationTitle.h"
#include "windows/FullStop.h"
#include "windows/OneLine.h"

namespace windows {
namespace {

int openReports = 0;       // window thread only
bool quitting = false;     // window thread only

// Notes the moment the application is told to quit.
class QuitWatch : public QObject {
 public:
  explicit QuitWatch(QCoreApplication& application) : QObject(&application) {
    application.installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::Quit) quitting = true;
    return false;
  }
};

// Counts a report as open for as long as it lives, also when exec() throws.
class OpenReport {
 public:
  OpenReport() { ++openReports; }
  ~OpenReport() { --openReports; }
  OpenReport(const OpenReport&) = delete;
  OpenReport& operator=(const OpenReport&) = delete;
};

// Qt breaks lines at LF; a CR left before it would only clutter the label.
QString displayText(const std::string& text) {
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

void writeToStandardError(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), oneLine(text).c_str());
  std::fflush(stderr);
}

}  // namespace

bool errorReportOpen() noexcept { return openReports > 0; }

void dropReportsOnceQuitting(QCoreApplication& application) { new QuitWatch(application); }

// Qt centres a dialog over its parent when it shows (and keeps it on the
// screen). The box lives on the heap under a guard: should the owner go
// while the box waits, the box goes with it and is not deleted twice.
void showErrorReport(QWidget& owner, std::string_view message) {
  if (quitting) return;
  const std::string title = applicationTitle(QCoreApplication::applicationFilePath().toStdString());
  const std::string text = withFullStop(message);
  writeToStandardError(title, text);
  OpenReport open;
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(title),
                                              displayText(text), QMessageBox::Ok, &owner);
  box->setWindowModality(Qt::ApplicationModal);
  box->exec();
  delete box;
}

namespace {

QString applicationErrorText(const QString& kind, const QString& programFile, const QString& message) {
  return QStringLiteral("Exception %1 in module %2.\n\n%3").arg(kind, programFile, message);
}

void writeApplicationError(const QString& text) {
  std::fprintf(stderr, "Application Error: %s\n", text.toUtf8().constData());
  std::fflush(stderr);
}

bool shownToNobody() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace

void reportApplicationError(const QString& kind, const QString& programFile, const QString& message) {
  if (shownToNobody())
    writeApplicationError(applicationErrorText(kind, programFile, message));
  else
    showApplicationError(kind, programFile, message);
}

void reportStartRefusal(std::string_view text) {
  if (shownToNobody()) return;
  const std::string title = applicationTitle(QCoreApplication::applicationFilePath().toStdString());
  OpenReport open;
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), displayText(std::string(text)),
                  QMessageBox::Ok);
  box.exec();
}

void showApplicationError(const QString& kind, const QString& programFile, const QString& message) {
  const QString text = applicationErrorText(kind, programFile, message);
  writeApplicationError(text);
  OpenReport open;
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text, QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace windows
