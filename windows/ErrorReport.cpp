#include "windows/ErrorReport.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <string>

#include "text/ApplicationTitle.h"
#include "text/FullStop.h"
#include "text/OneLine.h"

namespace windows {
namespace {

// A report whose box has not shown yet: it waits for the open one to go.
struct WaitingReport {
  QPointer<QWidget> owner;  // the box is dropped should its window go first
  QString title;
  QString text;
};

// Window thread only, all of them.
QPointer<QMessageBox> openBox;          // the one box shown, if any
std::deque<WaitingReport> waiting;      // in the order they came
int startUpBoxesOpen = 0;               // before any window: they do wait for OK
bool quitting = false;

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

// Counts a start-up box (the "Application Error", a refused start) as open
// for as long as it lives, also when exec() throws.
class OpenStartUpBox {
 public:
  OpenStartUpBox() { ++startUpBoxesOpen; }
  ~OpenStartUpBox() { --startUpBoxesOpen; }
  OpenStartUpBox(const OpenStartUpBox&) = delete;
  OpenStartUpBox& operator=(const OpenStartUpBox&) = delete;
};

// Qt breaks lines at LF; a CR left before it would only clutter the label.
QString displayText(const std::string& text) {
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

void writeToStandardError(const std::string& title, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text::oneLine(message).c_str());
  std::fflush(stderr);
}

}  // namespace

bool errorReportOpen() noexcept { return !openBox.isNull() || startUpBoxesOpen > 0; }

int errorReportsWaiting() noexcept { return static_cast<int>(waiting.size()); }

void dropReportsOnceQuitting(QCoreApplication& application) { new QuitWatch(application); }

namespace {

void showNextReport();

// The open box is done with (its OK pressed, or it went with its owner):
// the next report's turn comes from the event loop, not from inside the
// box's own signal.
void boxGone() {
  if (QCoreApplication* application = QCoreApplication::instance())
    QTimer::singleShot(0, application, showNextReport);
}

// Shows the next waiting report whose window is still there, unless a box
// is open. The box is shown, not executed: no event loop runs inside the
// caller. Qt centres a dialog over its parent when it shows (and keeps it
// on the screen); the box lives under its owner, so should the owner go
// while the box waits, the box goes with it.
void showNextReport() {
  while (!openBox && !waiting.empty()) {
    const WaitingReport next = waiting.front();
    waiting.pop_front();
    if (!next.owner || quitting) continue;
    auto* box = new QMessageBox(QMessageBox::Critical, next.title, next.text, QMessageBox::Ok, next.owner);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, [] {
      openBox = nullptr;
      boxGone();
    });
    QObject::connect(box, &QObject::destroyed, boxGone);
    openBox = box;
    box->show();
  }
}

}  // namespace

void showErrorReport(QWidget& owner, std::string_view message) {
  if (quitting) return;
  const std::string title = text::applicationTitle(QCoreApplication::applicationFilePath().toStdString());
  const std::string shown = text::withFullStop(message);
  writeToStandardError(title, shown);
  waiting.push_back({&owner, QString::fromStdString(title), displayText(shown)});
  showNextReport();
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
  const std::string title = text::applicationTitle(QCoreApplication::applicationFilePath().toStdString());
  OpenStartUpBox open;
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), displayText(std::string(text)),
                  QMessageBox::Ok);
  box.exec();
}

void showApplicationError(const QString& kind, const QString& programFile, const QString& message) {
  const QString text = applicationErrorText(kind, programFile, message);
  writeApplicationError(text);
  OpenStartUpBox open;
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text, QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace windows
