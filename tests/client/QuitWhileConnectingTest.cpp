// Closing the chat window while a connect attempt waits ends the program
// at once: the wait gives up instead of running on for the whole time-out,
// and no report is shown to a user who has gone. A program of its own,
// since it runs and quits the application's event loop.

#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QtTest>

#include "client/uClient.h"
#include "tests/client/TestListener.h"
#include "windows/ErrorReport.h"

using namespace std::chrono_literals;

namespace {

// Far longer than the test's own time-out: a wait that runs to its end fails
// the test by running out of time, not by a measurement.
constexpr auto kConnectTimeout = 600s;

// Counts the message boxes that are shown.
class BoxCounter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) ++shown;
    return false;
  }
  int shown = 0;
};

}  // namespace

class QuitWhileConnectingTest : public QObject {
  Q_OBJECT

 private slots:
  void closingTheWindowAbandonsTheAttempt() {
    windows::dropReportsOnceQuitting(*QCoreApplication::instance());
    BoxCounter boxes;
    qApp->installEventFilter(&boxes);
    client_tests::SilentListener silent;
    client::TForm1 form({"127.0.0.1", silent.port(), kConnectTimeout});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    bool clickReturned = false;
    QTimer::singleShot(0, &form, [&] {
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      clickReturned = true;
    });
    QTimer::singleShot(300, &form, [&] { form.close(); });
    QCoreApplication::exec();
    QVERIFY(clickReturned);
    QVERIFY(!form.IdTCPClient1.connected());
    QCOMPARE(boxes.shown, 0);
  }
};

QTEST_MAIN(QuitWhileConnectingTest)
#include "QuitWhileConnectingTest.moc"
