// The error report's boxes, on Qt's offscreen platform. Their title comes
// from the program's file name; ReportTitleTest shows it under other names.

#include <QLabel>
#include <QScreen>
#include <QtTest/QtTest>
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
    bool openWhileShown = false;
    QTimer::singleShot(0, [&] { openWhileShown = windows::errorReportOpen(); });
    windows::showErrorReport(owner, message.toStdString());
    QCOMPARE(catcher.boxes.size(), 1);
    const auto& box = catcher.boxes.front();
    QCOMPARE(box.title, QStringLiteral("window_report_tests"));  // this program's file name
    QCOMPARE(box.text, shown);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(openWhileShown);
    QVERIFY(!windows::errorReportOpen());
  }

  void runReportedReportsWhatEscapesAndGoesOn() {
    BoxCatcher catcher;
    QWidget owner;
    bool after = false;
    windows::runReported(owner, [] { throw std::runtime_error("Not Connected"); });
    windows::runReported(owner, [&] { after = true; });
    QVERIFY(after);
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
    QCOMPARE(catcher.boxes.size(), 1);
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
