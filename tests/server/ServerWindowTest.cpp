// The relay's window under Qt's offscreen platform: it listens before it is
// shown, sits where it was designed, and closing it ends every client in an
// orderly way.

#include <QApplication>
#include <QtTest>

#include "server/uServer.h"
#include "tests/support/TestPeer.h"

using testing_support::TestPeer;

class ServerWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void listensBeforeTheWindowIsShown() {
    server::TForm1 form(0);
    QVERIFY(!form.isVisible());
    TestPeer first(form.port()), second(form.port());
    first.send("before show\n");
    QCOMPARE(second.readBytesAndAnyExtra(13), std::string("before show\r\n"));
  }

  void sitsWhereItWasDesigned() {
    server::TForm1 form(0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
    QCOMPARE(form.frameGeometry(), QRect(253, 110, 275, 161));
    QVERIFY(form.findChildren<QWidget*>().isEmpty());  // it shows nothing
  }

  void closingEndsEveryClientInOrder() {
    server::TForm1 form(0);
    form.show();
    TestPeer idle(form.port()), chatting(form.port());
    chatting.send("hello\n");
    QCOMPARE(idle.readBytesAndAnyExtra(7), std::string("hello\r\n"));
    QCOMPARE(chatting.readBytesAndAnyExtra(7), std::string("hello\r\n"));
    chatting.send("half a li");
    form.close();  // a shutdown that timed out would end this test program with exit code 1
    QCOMPARE(idle.readToEnd(), TestPeer::End::Eof);
    QCOMPARE(chatting.readToEnd(), TestPeer::End::Eof);
  }
};

QTEST_MAIN(ServerWindowTest)
#include "ServerWindowTest.moc"
