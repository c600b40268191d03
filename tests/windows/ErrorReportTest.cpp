// The error report's boxes, on Qt's offscreen platform. Their title comes
// from the program's file name; ReportTitleTest shows it under other names.

#include <QLabel>
#include <QScreen>
#include <QtTest/QtTest>
#include <memory>
#include <stdexcept>

#include "tests/windows/BoxCatcher.h"
#include "windows/ErrorReport.h"
#include "windows/Placement.h"

using window_tests::BoxCatcher;

class ErrorReportTest : public QObject {
  Q_OBJECT

 private slots:
  void reportShowsAStopBoxTitledByTheProgram_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("shown");
    struct Case {
      const char* name;
      const char* message;
      const char* shown;
    };
    const Case cases[] = {
        {"full stop added", "Not Connected", "Not Connected."},
        {"full stop kept", "Connection Closed Gracefully.", "Connection Closed Gracefully."},
        {"two lines", "Socket Error # 10054\r\nConnection reset by peer.",
         "Socket Error # 10054\nConnection reset by peer."},
        {"korean", "접속 실패", "접속 실패."},
    };
    for (const Case& c : cases) QTest::newRow(c.name) << QByteArray(c.message) << QString::fromUtf8(c.shown);
  }

  void reportShowsAStopBoxTitledByTheProgram() {
    QFETCH(QByteArray, message);
    QFETCH(QString, shown);
    BoxCatcher catcher;
    QWidget owner;
    windows::showErrorReport(owner, message.toStdString());
    QVERIFY(windows::errorReportOpen());  // the call does not wait for OK
    QVERIFY(catcher.waitForBoxes(1));
    QCOMPARE(catcher.boxes.size(), 1);
    const auto& box = catcher.boxes.front();
    QCOMPARE(box.title, QStringLiteral("window_report_tests"));  // this program's file name
    QCOMPARE(box.text, shown);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QTRY_VERIFY(!windows::errorReportOpen());
  }

  void runReportedReportsWhatEscapesAndGoesOn() {
    BoxCatcher catcher;
    QWidget owner;
    bool after = false;
    windows::runReported(owner, [] { throw std::runtime_error("Not Connected"); });
    windows::runReported(owner, [&] { after = true; });
    QVERIFY(after);
    QVERIFY(catcher.waitForBoxes(1));
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.front().text, QStringLiteral("Not Connected."));
    QCOMPARE(catcher.boxes.front().owner, &owner);
  }

  // A box belongs to the window it reports for and shows over its centre;
  // over a window that hangs off the screen, it stays where it can be read.
  void boxSitsOverItsOwner_data() {
    QTest::addColumn<QRect>("ownerFrame");
    QTest::addColumn<bool>("centred");
    QTest::newRow("the chat window's place") << QRect(252, 107, 472, 245) << true;
    QTest::newRow("further down and right") << QRect(300, 330, 472, 245) << true;
    QTest::newRow("hanging off the top left") << QRect(-400, -200, 472, 245) << false;
  }

  void boxSitsOverItsOwner() {
    QFETCH(QRect, ownerFrame);
    QFETCH(bool, centred);
    BoxCatcher catcher;
    QWidget owner;
    windows::placeByOuterGeometry(owner, ownerFrame, windows::kDesignedFrame);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    QTRY_COMPARE(owner.frameGeometry().size(), ownerFrame.size());
    windows::showErrorReport(owner, "Not Connected");
    QVERIFY(catcher.waitForBoxes(1));
    const auto& box = catcher.boxes.front();
    QCOMPARE(box.owner, &owner);
    QCOMPARE(box.modality, Qt::ApplicationModal);
    const QPoint offCentre = box.frame.center() - owner.frameGeometry().center();
    if (centred)
      QVERIFY2(offCentre.manhattanLength() <= 4,
               qPrintable(QStringLiteral("off by %1,%2").arg(offCentre.x()).arg(offCentre.y())));
    else
      QVERIFY(!owner.screen()->availableGeometry().contains(owner.frameGeometry()) &&
              owner.screen()->availableGeometry().contains(box.frame));
  }

  // A handler that fails returns at once: its box holds up no event loop,
  // so a timer that reported goes on ticking behind the box.
  void aReportHoldsUpNoEventLoop() {
    BoxCatcher catcher(600);
    QWidget owner;
    QTimer timer;
    int ticks = 0, ticksWhileOpen = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ticksWhileOpen += windows::errorReportOpen();
      if (++ticks == 1) windows::runReported(owner, [] { throw std::runtime_error("Not Connected"); });
    });
    timer.start(20);
    QVERIFY(catcher.waitForBoxes(1));
    QVERIFY2(ticksWhileOpen >= 5, qPrintable(QStringLiteral("%1 ticks while the box was open").arg(ticksWhileOpen)));
  }

  // Reports that come while a box is open wait their turn: one box at a
  // time, each shown, in the order they came.
  void reportsWaitTheirTurn() {
    BoxCatcher catcher(200);
    QWidget ann, bob;
    windows::showErrorReport(ann, "one");
    windows::showErrorReport(bob, "two");
    windows::showErrorReport(ann, "three");
    QCOMPARE(windows::errorReportsWaiting(), 2);
    QVERIFY(catcher.waitForBoxes(3));
    QCOMPARE(catcher.texts(), QStringList({"one.", "two.", "three."}));
    QCOMPARE(catcher.boxes[1].owner, &bob);
    QCOMPARE(catcher.mostOpenAtOnce, 1);
    QTRY_VERIFY(!windows::errorReportOpen());
  }

  // A report whose window is gone before its turn is not shown (standard
  // error had it at once); the others still are.
  void aWaitingReportGoesWithItsWindow() {
    BoxCatcher catcher(200);
    QWidget ann;
    auto bob = std::make_unique<QWidget>();
    windows::showErrorReport(ann, "one");
    windows::showErrorReport(*bob, "two");
    windows::showErrorReport(ann, "three");
    bob.reset();
    QVERIFY(catcher.waitForBoxes(2));
    QTRY_VERIFY(!windows::errorReportOpen());
    QCOMPARE(windows::errorReportsWaiting(), 0);
    QCOMPARE(catcher.texts(), QStringList({"one.", "three."}));
  }

  // An open box that goes with its window lets the next report show.
  void anOpenBoxThatGoesWithItsWindowLetsTheNextShow() {
    BoxCatcher catcher(60000);  // never pressed: only its window's end closes it
    auto ann = std::make_unique<QWidget>();
    QWidget bob;
    windows::showErrorReport(*ann, "one");
    windows::showErrorReport(bob, "two");
    QVERIFY(catcher.waitUntilSeen(1));
    ann.reset();
    QVERIFY(catcher.waitUntilSeen(2));
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("two."));
    QCOMPARE(catcher.boxes[1].owner, &bob);
    delete bob.findChild<QMessageBox*>();
    QTRY_VERIFY(!windows::errorReportOpen());
  }

  void applicationErrorNamesKindProgramAndMessage() {
    BoxCatcher catcher;
    windows::showApplicationError("CouldNotBindSocket", "Server",
                                  "Could not bind socket. Address and port are already in use.");
    QCOMPARE(catcher.boxes.size(), 1);
    const auto& box = catcher.boxes.front();
    QCOMPARE(box.title, QStringLiteral("Application Error"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.text, QStringLiteral("Exception CouldNotBindSocket in module Server.\n\n"
                                      "Could not bind socket. Address and port are already in use."));
  }
};

QTEST_MAIN(ErrorReportTest)
#include "ErrorReportTest.moc"
