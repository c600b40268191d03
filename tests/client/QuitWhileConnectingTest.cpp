// Closing the chat window while a connect attempt waits ends the program
// at once: the wait gives up instead of running on for the whole time-out,
// and no report is shown to a user who has gone. A program of its own,
// since it runs and quits the application's event loop.

#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QtTest>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/uClient.h"
#include "tests/net/SilentListener.h"
#include "tests/net/TestResolver.h"
#include "tests/support/TestListener.h"
#include "windows/ErrorReport.h"

using namespace std::chrono_literals;

namespace {

// Far longer than any test may take: only giving up can end the wait.
constexpr auto kConnectTimeout = 600s;
// The program must have ended by then after the close; a generous bound,
// since the wait gives up within one slice of 125 ms.
constexpr auto kEndsWithin = 10s;

// Ends the program with a failure unless stopped within its limit. It runs
// on a thread of its own: a window thread stuck in a wait that spins
// handles no timer, so a timer could not end it.
class Watchdog {
 public:
  void start(std::chrono::milliseconds limit, const char* failure) {
    thread_ = std::thread([this, limit, failure] {
      std::unique_lock lock(mutex_);
      if (!stopped_.wait_for(lock, limit, [this] { return stop_; })) {
        std::fprintf(stderr, "FAIL!  : %s\n", failure);
        std::_Exit(1);
      }
    });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~Watchdog() { stop(); }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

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
// application until it quits. A wait that runs on would hold the program
// until the connect time-out; the watchdog ends it with a failure of its
// own instead.
void clickThenClose(client::TForm1& form, bool& clickReturned) {
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QTimer::singleShot(0, &form, [&] {
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    clickReturned = true;
  });
  Watchdog watchdog;
  QElapsedTimer sinceClose;
  QTimer::singleShot(300, &form, [&] {
    sinceClose.start();
    watchdog.start(kEndsWithin, "the connect attempt still waited 10 s after its window closed");
    form.close();
  });
  QCoreApplication::exec();
  watchdog.stop();
  QVERIFY(sinceClose.isValid());
  QVERIFY(sinceClose.elapsed() < std::chrono::milliseconds(kEndsWithin).count());
}

class QuitWhileConnectingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    windows::dropReportsOnceQuitting(*QCoreApplication::instance());
    qApp->installEventFilter(&boxes);
  }

  void closingTheWindowAbandonsTheAttempt() {
    net_tests::SilentListener silent;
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
    testing_support::TestListener listener;
    auto resolver = std::make_shared<net_tests::TestResolver>(
        net_tests::TestResolver::addresses({net_tests::socketAddress("127.0.0.1", listener.port())}),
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
