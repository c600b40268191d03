// Closing the chat window while a connect attempt waits ends the program
// at once: the wait gives up instead of running on for the whole time-out,
// and no report is shown to a user who has gone. A program of its own,
// since it runs and quits the application's event loop.

#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QtTest>

#include "client/uClient.h"
#include "tests/client/TestListener.h"
#include "tests/client/TestResolver.h"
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

// Clicks the button, closes the window 300 ms later, and runs the
// application until it quits.
void clickThenClose(client::TForm1& form, bool& clickReturned) {
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QTimer::singleShot(0, &form, [&] {
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    clickReturned = true;
  });
  QTimer::singleShot(300, &form, [&] { form.close(); });
  QCoreApplication::exec();
}

class QuitWhileConnectingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    windows::dropReportsOnceQuitting(*QCoreApplication::instance());
    qApp->installEventFilter(&boxes);
  }

  void closingTheWindowAbandonsTheAttempt() {
    client_tests::SilentListener silent;
    client::TForm1 form({"127.0.0.1", silent.port(), kConnectTimeout});
    bool clickReturned = false;
    clickThenClose(form, clickReturned);
    QVERIFY(clickReturned);
    QVERIFY(!form.IdTCPClient1.connected());
    QCOMPARE(boxes.shown, 0);
  }

  // A lookup cannot be cut short: the window must not wait for it either.
  // The lookup answers only after a bound far beyond this test's own
  // time-out, so a click that waits for it fails the test by running out of
  // time.
  void closingTheWindowDuringAHangingLookup() {
    client_tests::TestListener listener;
    auto resolver = std::make_shared<client_tests::TestResolver>(
        client_tests::TestResolver::addresses({client_tests::socketAddress("127.0.0.1", listener.port())}),
        /*blocks=*/true, kConnectTimeout);
    client::TForm1 form({{"relay.test", listener.port(), net::Endpoint::Kind::Name}, kConnectTimeout, resolver});
    bool clickReturned = false;
    clickThenClose(form, clickReturned);
    QVERIFY(clickReturned);
    QVERIFY(resolver->asked());
    QVERIFY(!resolver->answered());
    QVERIFY(!form.IdTCPClient1.connected());
    QCOMPARE(boxes.shown, 0);
    resolver->release();  // the abandoned worker ends on its own
  }

 private:
  BoxCounter boxes;
};

QTEST_MAIN(QuitWhileConnectingTest)
#include "QuitWhileConnectingTest.moc"
