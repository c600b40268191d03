// The chat window as a reader, under Qt's offscreen platform: it goes on
// taking what the relay sends while an error box waits for OK, and it
// reports a relay whose host vanished, then connects again.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "client/uClient.h"
#include "net/SocketError.h"
#include "net/TcpConnection.h"
#include "tests/client/WindowDriving.h"
#include "tests/support/Chunks.h"
#include "tests/net/QuickDeadPeerRule.h"
#include "tests/support/Ports.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"
#include "tests/support/VanishingLoopback.h"
#include "tests/windows/BoxCatcher.h"

using client_tests::click;
using client_tests::ConnectedWindow;
using client_tests::pollUntilLogChanges;
using client_tests::pressEnter;
using net_tests::kQuickDeadPeerRule;
using testing_support::socketConnectedTo;
using testing_support::TestListener;
using testing_support::TestPeer;
using testing_support::VanishingLoopback;
using window_tests::BoxCatcher;
using namespace std::chrono_literals;

namespace {

// Numbered lines of `lineLength` bytes, CR LF included, `total` bytes in all.
std::string numberedLines(std::size_t total, std::size_t lineLength) {
  std::string lines;
  lines.reserve(total);
  char number[16];
  for (int i = 0; lines.size() + lineLength <= total; ++i) {
    std::snprintf(number, sizeof number, "%08d ", i);
    lines += number;
    lines.append(lineLength - 9 - 2, 'x');
    lines += "\r\n";
  }
  return lines;
}

// The log's text without its line breaks, and the same of what was sent:
// every byte, in order, whatever chunks the polls took.
QString withoutBreaks(QString text) {
  text.remove(QLatin1Char('\r'));
  text.remove(QLatin1Char('\n'));
  return text;
}

// The relay's end of a window's connection, writing as the relay does:
// through an outbox, whose flusher drops a reader by the relay's rule (see
// net/TcpConnection.h): one that takes less than kMinWriteProgress in
// kWriteTimeout while bytes wait.
class RelayFlood {
 public:
  RelayFlood(const TestPeer& relayEnd, std::string bytes)
      : socket_(::dup(relayEnd.fd())), outbox_(flusher_.watch(socket_.fd())) {
    if (!outbox_) throw std::runtime_error("no outbox for the relay's end");
    const net::Chunk chunk = testing_support::chunkOf(std::move(bytes));
    outbox_->offer({&chunk, 1});
  }
  ~RelayFlood() { flusher_.release(*outbox_); }
  RelayFlood(const RelayFlood&) = delete;
  RelayFlood& operator=(const RelayFlood&) = delete;

  bool done() const { return !outbox_->holdsBytes(); }
  bool droppedTheReader() const { return outbox_->dropped(); }

 private:
  net::Flusher flusher_{{net::kWriteTimeout, net::kMinWriteProgress}};
  net::Socket socket_;
  std::shared_ptr<net::Outbox> outbox_;
};

// Whether the window took everything sent from `relayEnd`: nothing left
// unacknowledged there, then nothing waiting to be received at its own end.
// Looked at between ticks, so that what was taken is in the log.
bool allTaken(int relayEnd, int windowEnd) {
  int unacknowledged = -1, waiting = -1;
  return ::ioctl(relayEnd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
         ::ioctl(windowEnd, FIONREAD, &waiting) == 0 && waiting == 0;
}

}  // namespace

class ReaderWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // A box held open for 6 s while 12 MB flow costs the window nothing:
  // ticks go on reading behind it, so the relay never takes it for a
  // reader that stopped, and every byte reaches the log, in order. The
  // timer runs faster than the window's own, only to keep the test short.
  void aBoxHeldOpenWhileMegabytesFlowCostsNothing_data() {
    QTest::addColumn<bool>("boxOfAnotherWindow");
    QTest::newRow("its own box, opened by a click") << false;
    QTest::newRow("another window's box, opened by its tick") << true;
  }

  void aBoxHeldOpenWhileMegabytesFlowCostsNothing() {
    QFETCH(bool, boxOfAnotherWindow);
    BoxCatcher catcher(6000);
    ConnectedWindow reader(5s), other(5s);
    const auto& form = reader.form;
    TestPeer& relayEnd = *reader.peer;
    form->Timer1->setInterval(20);
    const std::string sent = numberedLines(12 << 20, 1000);
    RelayFlood flood(relayEnd, sent);
    if (boxOfAnotherWindow)
      other.peer->close();  // its next tick reports it
    else
      click(form->Button1);  // "Already connected."
    QVERIFY(catcher.waitUntilSeen(1));
    const int windowEnd = socketConnectedTo(reader.listener.port());
    QVERIFY(windowEnd >= 0);
    QVERIFY(QTest::qWaitFor([&] { return flood.done() && allTaken(relayEnd.fd(), windowEnd); }, 90000));
    QVERIFY2(!flood.droppedTheReader(), "the relay dropped the window as a reader that stopped");
    QVERIFY(catcher.waitForBoxes(1, 10000));
    QCOMPARE(catcher.boxes.size(), 1);  // and no report of a lost connection
    QVERIFY(form->IdTCPClient1.connected());
    QVERIFY(withoutBreaks(form->moMsg->toPlainText()) == withoutBreaks(QString::fromStdString(sent)));
  }

  // A poll that finds nothing runs the pending events; a tick among them
  // does nothing, so that one poll at a time takes the bytes.
  void aTickNeverRunsInsideAnother() {
    ConnectedWindow reader(5s);
    const auto& form = reader.form;
    TestPeer& relayEnd = *reader.peer;
    form->Timer1->stop();
    const int windowEnd = socketConnectedTo(reader.listener.port());
    QVERIFY(windowEnd >= 0);
    bool nestedRan = false;
    QString logAfterNestedTick = QStringLiteral("(no nested tick)");
    QTimer::singleShot(0, form.get(), [&] {
      nestedRan = true;
      relayEnd.send("ann> hi\r\n");
      pollfd p{windowEnd, POLLIN, 0};
      ::poll(&p, 1, 5000);  // the bytes are there, not taken
      form->Timer1Timer(form->Timer1);
      logAfterNestedTick = form->moMsg->toPlainText();
    });
    form->Timer1Timer(form->Timer1);  // its poll finds nothing and runs the call above
    QVERIFY(nestedRan);
    QCOMPARE(logAfterNestedTick, QString());
    QVERIFY(pollUntilLogChanges(*form));  // from empty: the first poll took nothing
    QCOMPARE(form->moMsg->toPlainText(), QStringLiteral("ann> hi\n\n"));
  }

  // The relay's host vanishes (its packets dropped, nothing closed): the
  // window says so at a poll, with the error of a connection that timed
  // out, whether it only reads or the user sends; then it is unconnected,
  // and 접속 connects again.
  void aVanishedRelayIsReportedAndTheWindowConnectsAgain_data() {
    QTest::addColumn<bool>("userSends");
    QTest::newRow("only reading") << false;
    QTest::newRow("Enter after it vanished") << true;
  }

  void aVanishedRelayIsReportedAndTheWindowConnectsAgain() {
    QFETCH(bool, userSends);
    std::optional<VanishingLoopback> loopback;
    try {
      loopback.emplace();
    } catch (const testing_support::LoopbackUnavailable& e) {
      QSKIP(qPrintable(QStringLiteral("no loopback of the test's own to drop packets on: ") + e.what()));
    }
    BoxCatcher catcher;
    ConnectedWindow reader(5s, kQuickDeadPeerRule);
    const auto& form = reader.form;
    TestListener& listener = reader.listener;
    loopback->vanish(listener.port());
    if (userSends) {
      form->edMsg->setText(QStringLiteral("anyone there?"));
      pressEnter(form->edMsg);
      QVERIFY(form->edMsg->text().isEmpty());  // the kernel took the line
    }
    QVERIFY(catcher.waitForBoxes(1, 30000));
    QCOMPARE(catcher.boxes.front().text, QStringLiteral("Socket Error # 10060\nConnection timed out."));
    QVERIFY(!form->IdTCPClient1.connected());
    loopback->restore();
    click(form->Button1);
    TestPeer again = listener.accept();
    form->edMsg->setText(QStringLiteral("back"));
    pressEnter(form->edMsg);
    QCOMPARE(again.readBytesAndAnyExtra(8), std::string("> back\r\n"));
    QCOMPARE(catcher.boxes.size(), 1);
  }
};

QTEST_MAIN(ReaderWindowTest)
#include "ReaderWindowTest.moc"
