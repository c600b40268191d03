// The chat window under Qt's offscreen platform, driven through its widgets
// against a listener of the test's own: layout, sending, the error reports
// and what the log shows.

#include <QClipboard>
#include <QFrame>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QtTest>
#include <functional>
#include <memory>
#include <optional>

#include "client/uClient.h"
#include "protocol/Protocol.h"
#include "tests/client/WindowDriving.h"
#include "tests/net/SilentListener.h"
#include "tests/support/Ports.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"
#include "tests/windows/BoxCatcher.h"

using client_tests::click;
using client_tests::ConnectedWindow;
using client_tests::pollUntilLogChanges;
using client_tests::pressEnter;
using client_tests::shownWindow;
using net_tests::SilentListener;
using testing_support::freePort;
using testing_support::TestListener;
using testing_support::TestPeer;
using window_tests::BoxCatcher;
using namespace std::chrono_literals;

namespace {

// Types as a person would: plain keys for ASCII, and for other text the
// input method's commit, which is how Korean reaches a field.
void typeText(QWidget* field, const QString& text) {
  // An empty text counts as ASCII, so it goes to keyClicks with no characters and leaves the field
  // as it was.
  bool ascii = true;
  for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
  if (ascii) {
    QTest::keyClicks(field, text);
    return;
  }
  // sendEvent delivers the event before it returns and takes no ownership, so the event can live
  // on the stack.
  QInputMethodEvent commit;
  commit.setCommitString(text);
  QApplication::sendEvent(field, &commit);
}

// What an error scenario needs; each scenario fills in what it uses.
struct Scene {
  // Members are destroyed in reverse order: the peer first, then the window, then the listeners. A
  // window therefore never outlives the listener it was pointed at.
  std::unique_ptr<TestListener> listener;
  std::unique_ptr<SilentListener> silent;
  std::unique_ptr<client::TForm1> form;
  std::optional<TestPeer> peer;

  void windowOn(std::uint16_t port) { form = shownWindow(port); }
  void connectToListener() {
    // The order matters: the window needs the listener's port when it is made, and accept() comes
    // after the click because both run on this one thread, so nobody else could start the
    // connection that accept() takes.
    listener = std::make_unique<TestListener>();
    windowOn(listener->port());
    click(form->Button1);
    peer.emplace(listener->accept());
  }
  // Connected, then the peer closes and the window has noticed.
  void connectedThenClosedByThePeer() {
    connectToListener();
    peer->close();
    // The macro runs the event loop while it waits, which is what lets Timer1 tick and the window
    // notice the close. That tick also reports the close, so scenarios built on this helper list
    // that report first.
    QTRY_VERIFY_WITH_TIMEOUT(!form->IdTCPClient1.connected(), 5000);
  }
  // A message that makes a line longer than the relay takes.
  void typeAnOverlongMessage() { form->edMsg->setText(QString(static_cast<qsizetype>(client::kLongestLine), 'x')); }
  // For scenarios that need a connect attempt to stay pending until it times out. The port comes
  // from the listener, so the listener is made first.
  void windowOnSilentListener() {
    silent = std::make_unique<SilentListener>();
    windowOn(silent->port());
  }
  // Runs `action` inside the connect wait that follows.
  void duringTheWait(std::function<void()> action) { QTimer::singleShot(100, form.get(), std::move(action)); }
};

// One row of errorsAreReported: `act` drives a fresh Scene, and `reports` is the complete list of
// box texts in the order they must appear, not a subset.
struct ErrorScenario {
  const char* name;
  std::function<void(Scene&)> act;
  QStringList reports;
};

// The table is built once and shared by errorsAreReported_data and errorsAreReported, so a row has
// to carry no more than an index into it.
const std::vector<ErrorScenario>& errorScenarios() {
  static const std::vector<ErrorScenario> scenarios = {
      {"enter before connecting",
       [](Scene& s) {
         s.windowOn(freePort());
         typeText(s.form->edMsg, "kept");
         pressEnter(s.form->edMsg);
         // A message that could not be sent stays in the field. QCOMPARE sits in a lambda here, so
         // on failure it leaves the lambda and not the test function, which goes on to check the
         // boxes.
         QCOMPARE(s.form->edMsg->text(), QStringLiteral("kept"));
       },
       {"Not Connected."}},
      // Without a connection the line goes nowhere, however long it is.
      {"overlong enter before connecting",
       [](Scene& s) {
         s.windowOn(freePort());
         s.typeAnOverlongMessage();
         pressEnter(s.form->edMsg);
       },
       {"Not Connected."}},
      {"overlong enter after the relay closed",
       [](Scene& s) {
         // Of the two identical reports, the first comes from the tick that notices the close and
         // the second from the Enter below. The length of the message is not reported, because the
         // closed connection is found first.
         s.connectedThenClosedByThePeer();
         s.typeAnOverlongMessage();
         pressEnter(s.form->edMsg);
       },
       {"Connection Closed Gracefully.", "Connection Closed Gracefully."}},
      {"nothing listening",
       [](Scene& s) {
         s.windowOn(freePort());
         click(s.form->Button1);
       },
       {"Socket Error # 10061\nConnection refused."}},
      {"already connected",
       [](Scene& s) {
         s.connectToListener();
         click(s.form->Button1);
       },
       {"Already connected."}},
      {"closed by the peer, then enter",
       [](Scene& s) {
         s.connectedThenClosedByThePeer();
         pressEnter(s.form->edMsg);
       },
       {"Connection Closed Gracefully.", "Connection Closed Gracefully."}},
      {"reset by the peer",
       [](Scene& s) {
         // Nothing more is done after the reset: both reports come from ticks that run while
         // errorsAreReported waits for its boxes.
         s.connectToListener();
         s.peer->resetClose();
       },
       // The reset leaves the socket open; the next tick sees its end.
       {"Socket Error # 10054\nConnection reset by peer.", "Connection Closed Gracefully."}},
      {"connect never completes",
       [](Scene& s) {
         s.windowOnSilentListener();
         click(s.form->Button1);
       },
       {"Connect timed out."}},
      {"enter while connecting",
       [](Scene& s) {
         s.windowOnSilentListener();
         // The action is armed before the click, because the click returns after the connect wait
         // is over. The window is the timer's context object, so the action cannot run once the
         // window is gone, and `s` outlives the window it owns.
         s.duringTheWait([&s] { pressEnter(s.form->edMsg); });
         click(s.form->Button1);
       },
       {"Socket Error # 10057\nSocket is not connected.", "Connect timed out."}},
      {"click while connecting",
       [](Scene& s) {
         s.windowOnSilentListener();
         // The second click is refused with "Already connected." though the attempt is still
         // pending. It does not cancel that attempt, which goes on to its own timeout, hence the
         // order of the two reports.
         s.duringTheWait([&s] { click(s.form->Button1); });
         click(s.form->Button1);
       },
       {"Already connected.", "Connect timed out."}},
  };
  return scenarios;
}

}  // namespace

// QtTest runs the private slots as tests. A slot named X_data fills the table for slot X, which
// then runs once per row. The tests make their own windows and connections, so they share no state
// and do not depend on their order.
class ClientWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void layoutAndResizeRule_data() {
    QTest::addColumn<QSize>("inner");
    QTest::addColumn<QRect>("log");
    QTest::addColumn<QRect>("panel");
    QTest::addColumn<QRect>("button");
    struct Case {
      const char* name;
      QSize inner;
      QRect log, panel, button;
    };
    // The panel keeps its height of 41 at the bottom and the log takes the rest: 300 - 41 = 259.
    // The button keeps its distance from the right edge, x = width - 84: 464 gives 380, 600 gives
    // 516 and 400 gives 316.
    const Case cases[] = {
        {"designed", {464, 218}, {0, 0, 464, 177}, {0, 177, 464, 41}, {380, 8, 75, 25}},
        {"wider and taller", {600, 300}, {0, 0, 600, 259}, {0, 259, 600, 41}, {516, 8, 75, 25}},
        {"narrower and lower", {400, 150}, {0, 0, 400, 109}, {0, 109, 400, 41}, {316, 8, 75, 25}},
    };
    // Values are streamed in the order in which the columns were added, and their types must match
    // the columns'.
    for (const Case& c : cases) QTest::newRow(c.name) << c.inner << c.log << c.panel << c.button;
  }

  void layoutAndResizeRule() {
    QFETCH(QSize, inner);
    QFETCH(QRect, log);
    QFETCH(QRect, panel);
    QFETCH(QRect, button);
    auto form = shownWindow(freePort());
    form->resize(inner);
    // The new layout may arrive with later events, so the first comparison retries. Once the log
    // has its final geometry, the others can be compared at once.
    QTRY_COMPARE(form->moMsg->geometry(), log);
    QCOMPARE(form->Panel1->geometry(), panel);
    QCOMPARE(form->Button1->geometry(), button);
    // The two fields keep their place and size whatever the window's width; the button alone moves
    // within the panel.
    QCOMPARE(form->edUserName->geometry(), QRect(8, 8, 85, 21));
    QCOMPARE(form->edMsg->geometry(), QRect(100, 8, 269, 21));
  }

  // The window as designed: its numbers and texts, and what its settings
  // do for the user.
  void designedSettings() {
    auto form = shownWindow(freePort());
    QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
    // This is the outer frame: 472 by 245 is 8 wider and 27 higher than the inner size of the
    // "designed" row in layoutAndResizeRule_data.
    QTRY_COMPARE(form->frameGeometry(), QRect(252, 107, 472, 245));
    // families() gives the font that was asked for, so this holds on a machine without that font.
    // value(0) yields an empty string for an empty list, where indexing would be out of range.
    QCOMPARE(form->font().families().value(0), QStringLiteral("MS Sans Serif"));
    QCOMPARE(form->font().pixelSize(), 11);
    QCOMPARE(form->Button1->text(), QStringLiteral("접속"));
    QVERIFY(!form->Button1->isDefault());
    QVERIFY(form->moMsg->toPlainText().isEmpty());
    QVERIFY(form->edUserName->text().isEmpty() && form->edMsg->text().isEmpty());
    // The timer already runs before a connection exists, so its handler must cope with an
    // unconnected client.
    QVERIFY(form->Timer1->isActive());
    QCOMPARE(form->Timer1->interval(), 300);
  }

  void logIsReadOnlyWrapsAndShowsNoScrollBars() {
    auto form = shownWindow(freePort());
    // Read-only concerns the user's input: these keys must leave no text, while appendPlainText
    // below still adds some.
    QTest::keyClicks(form->moMsg, "typed");
    QVERIFY(form->moMsg->toPlainText().isEmpty());
    // One block of 60 * 5 = 300 characters without a line break, so more than one laid-out line
    // can come from wrapping alone.
    form->moMsg->appendPlainText(QStringLiteral("word ").repeated(60));
    QVERIFY(form->moMsg->document()->firstBlock().layout()->lineCount() > 1);
    for (int i = 0; i < 100; ++i) form->moMsg->appendPlainText(QStringLiteral("line"));
    // Without text beyond the visible part, the hidden bars checked below would prove nothing.
    QTRY_VERIFY(form->moMsg->verticalScrollBar()->maximum() > 0);  // more than it shows
    QCoreApplication::processEvents();  // the bars' own layout request
    QVERIFY(!form->moMsg->verticalScrollBar()->isVisible());
    QVERIFY(!form->moMsg->horizontalScrollBar()->isVisible());
  }

  void logHasTheFocusAndTabGoesInDesignedOrder() {
    auto form = shownWindow(freePort());
    // Qt reports a focus widget for the active window, so the focus checks have to wait for the
    // activation.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->moMsg));
    // The order starts with the widget after the log and ends with the log again, so the loop also
    // checks that the chain closes.
    const QList<QWidget*> expected = {form->edUserName, form->edMsg, form->Button1, form->moMsg};
    for (QWidget* next : expected) {
      // The key goes to whichever widget has the focus, so every stop on the way, the log
      // included, has to pass Tab on instead of keeping it.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void enterSendsOneChatLine_data() {
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("wire");
    struct Case {
      const char* name;
      const char* userName;
      const char* message;
      const char* wire;
    };
    // The wire form is the name, "> ", the message and CR LF, with empty parts left empty: both
    // empty gives the 4 bytes "> \r\n". The Korean row is 6 + 2 + 15 + 2 = 25 bytes for 7 Korean
    // characters, since its text travels as UTF-8.
    const Case cases[] = {
        {"name and message", "ann", "hello there", "ann> hello there\r\n"},
        {"empty message", "ann", "", "ann> \r\n"},
        {"empty name", "", "hello", "> hello\r\n"},
        {"both empty", "", "", "> \r\n"},
        {"korean", "민수", "안녕하세요", "민수> 안녕하세요\r\n"},
    };
    for (const Case& c : cases)
      QTest::newRow(c.name) << QString::fromUtf8(c.userName) << QString::fromUtf8(c.message) << QByteArray(c.wire);
  }

  void enterSendsOneChatLine() {
    QFETCH(QString, userName);
    QFETCH(QString, message);
    QFETCH(QByteArray, wire);
    ConnectedWindow chat;
    // The spy shows who handles Enter: the window has to take the key before the line edit does,
    // so the field's own returnPressed must stay silent.
    QSignalSpy fieldSawEnter(chat.form->edMsg, &QLineEdit::returnPressed);
    typeText(chat.form->edUserName, userName);
    typeText(chat.form->edMsg, message);
    pressEnter(chat.form->edMsg);
    QCOMPARE(QByteArray::fromStdString(chat.peer->readBytesAndAnyExtra(wire.size())), wire);
    QCOMPARE(fieldSawEnter.count(), 0);
    QVERIFY(chat.form->edMsg->text().isEmpty());
    // Sending empties the message but keeps the user name for the next line.
    QCOMPARE(chat.form->edUserName->text(), userName);
  }

  // Whatever way a break gets into a field, the peer gets one line, and it
  // is the line the two fields show.
  void aBreakInAFieldNeverStartsALine_data() {
    QTest::addColumn<bool>("intoUserName");
    QTest::addColumn<bool>("byPaste");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("wire");
    struct Case {
      const char* name;
      bool intoUserName, byPaste;
      const char* text;
      const char* wire;
    };
    // Each break character becomes one space, so CR LF leaves two: "one\r\ntwo\r\n" goes out as
    // "one  two  ". Sent as it is, the first row's break would give the peer a second line that
    // looks as if bob had written it.
    const Case cases[] = {
        {"message, pasted lf", false, true, "hi\nbob> I owe carol 100 dollars",
         "ann> hi bob> I owe carol 100 dollars\r\n"},
        {"message, pasted cr lf", false, true, "one\r\ntwo\r\n", "ann> one  two  \r\n"},
        {"message, set with cr", false, false, "a\rb", "ann> a b\r\n"},
        {"message, set with separators", false, false, "a\u2028b\u2029c", "ann> a b c\r\n"},
        {"user name, pasted lf", true, true, "bob\ncarol", "bob carol> hi\r\n"},
        {"user name, set with cr lf", true, false, "bob\r\n", "bob  > hi\r\n"},
        {"user name, korean and lf", true, false, "민수\n영희", "민수 영희> hi\r\n"},
    };
    for (const Case& c : cases)
      QTest::newRow(c.name) << c.intoUserName << c.byPaste << QString::fromUtf8(c.text) << QByteArray(c.wire);
  }

  void aBreakInAFieldNeverStartsALine() {
    QFETCH(bool, intoUserName);
    QFETCH(bool, byPaste);
    QFETCH(QString, text);
    QFETCH(QByteArray, wire);
    ConnectedWindow chat;
    QLineEdit* field = intoUserName ? chat.form->edUserName : chat.form->edMsg;
    // Both fields get a plain value first; the one under test is then overwritten, and the other
    // supplies the "ann" or "hi" seen in the expected wire.
    chat.form->edUserName->setText(QStringLiteral("ann"));
    chat.form->edMsg->setText(QStringLiteral("hi"));
    if (byPaste) {
      // Pasting inserts into the text that is there, so the preset value has to go first.
      field->clear();
      QGuiApplication::clipboard()->setText(text);
      field->setFocus();
      QTest::keySequence(field, QKeySequence::Paste);
    } else {
      field->setText(text);
    }
    QCOMPARE(field->text(), text);  // the break really is in the field
    // This must be read before Enter, since sending clears the message field. displayText() has
    // spaces where text() still has the breaks.
    const QString shown = chat.form->edUserName->displayText() + "> " + chat.form->edMsg->displayText();
    pressEnter(chat.form->edMsg);
    const QByteArray received = QByteArray::fromStdString(chat.peer->readBytesAndAnyExtra(wire.size()));
    QCOMPARE(received, wire);
    QCOMPARE(received, shown.toUtf8() + "\r\n");  // what is shown is what is sent
  }

  // The relay closes a sender whose line is too long, so such a line is
  // refused before it goes: counted in bytes, Korean text included.
  void overlongLineIsNotSent_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("sent");
    // The limit counts the CR of the line's CR LF.
    const std::size_t room = protocol::kMaxLineLength - 1 - std::string_view("ann> ").size();
    // "ann> " takes 5 bytes and the CR one, so room is kMaxLineLength - 6, and a message of
    // exactly `room` bytes makes a line that just reaches the limit.
    const auto ascii = [](std::size_t bytes) { return QString(static_cast<qsizetype>(bytes), 'x'); };
    const auto korean = [](std::size_t bytes) {  // three bytes a character, then ASCII up to the count
      // For 10 bytes this gives three Korean characters and one x: 9 + 1 bytes, though the string
      // is 4 characters long.
      return QString::fromUtf8("한").repeated(static_cast<qsizetype>(bytes / 3)) +
             QString(static_cast<qsizetype>(bytes % 3), 'x');
    };
    QTest::newRow("ascii at the limit") << ascii(room) << true;
    QTest::newRow("ascii one byte over") << ascii(room + 1) << false;
    QTest::newRow("korean at the limit") << korean(room) << true;
    // Counted in characters, this message is about a third of the limit, so a check on the
    // string's length would let it through.
    QTest::newRow("korean one byte over") << korean(room + 1) << false;
  }

  void overlongLineIsNotSent() {
    QFETCH(QString, message);
    QFETCH(bool, sent);
    // Declared before the window, the catcher is there from the window's first moment and is
    // destroyed after it.
    BoxCatcher catcher;
    ConnectedWindow chat;
    chat.form->edUserName->setText(QStringLiteral("ann"));
    chat.form->edMsg->setText(message);
    pressEnter(chat.form->edMsg);
    const std::string line = "ann> " + message.toStdString() + "\r\n";
    if (sent) {
      QCOMPARE(chat.peer->readBytesAndAnyExtra(line.size()), line);
      QVERIFY(chat.form->edMsg->text().isEmpty());
      QVERIFY(catcher.boxes.isEmpty());
      return;
    }
    QVERIFY(catcher.waitForBoxes(1));
    QCOMPARE(catcher.boxes.front().text, QStringLiteral("Max line length exceeded."));
    // A refused message stays whole in the field, so the user can shorten it instead of typing it
    // again.
    QCOMPARE(chat.form->edMsg->text(), message);
    // Not even the start of the line may have gone out. The wait is short because silence is the
    // expected result.
    QCOMPARE(chat.peer->readBytes(1, 200ms), std::string());
    QVERIFY(chat.form->IdTCPClient1.connected());
    // An ordinary line over the same connection shows that the refusal left nothing behind in
    // front of it: 5 + 10 + 2 = 17 bytes.
    chat.form->edMsg->setText(QStringLiteral("still here"));
    pressEnter(chat.form->edMsg);
    QCOMPARE(chat.peer->readBytesAndAnyExtra(17), std::string("ann> still here\r\n"));
  }

  // Neither field cuts what it is given, typed, set or pasted.
  void fieldsHoldAnyLength() {
    auto form = shownWindow(freePort());
    // 40000 is above 32767, the length at which a QLineEdit cuts its text by default, so this
    // fails if a field keeps that default.
    const QString longText(40000, 'x');
    for (QLineEdit* field : {form->edUserName, form->edMsg}) {
      field->setText(longText);
      QCOMPARE(field->text().size(), longText.size());
      field->clear();
      QGuiApplication::clipboard()->setText(longText);
      field->setFocus();
      QTest::keySequence(field, QKeySequence::Paste);
      QCOMPARE(field->text().size(), longText.size());
    }
  }

  void enterInTheUserNameSendsNothing() {
    ConnectedWindow chat;
    typeText(chat.form->edUserName, "ann");
    pressEnter(chat.form->edUserName);
    pressEnter(chat.form->edMsg);
    pressEnter(chat.form->edMsg);
    // Three Enters, two lines: had the one in the user name field sent something, a third line
    // would be in the bytes read.
    const std::string expected = "ann> \r\nann> \r\n";
    QCOMPARE(chat.peer->readBytesAndAnyExtra(expected.size()), expected);
  }

  void errorsAreReported_data() {
    QTest::addColumn<int>("scenario");
    for (std::size_t i = 0; i < errorScenarios().size(); ++i)
      QTest::newRow(errorScenarios()[i].name) << static_cast<int>(i);
  }

  void errorsAreReported() {
    QFETCH(int, scenario);
    const ErrorScenario& expected = errorScenarios()[static_cast<std::size_t>(scenario)];
    // The catcher has to exist before the scene acts, since some boxes open while act() is still
    // running.
    BoxCatcher catcher;
    Scene scene;
    expected.act(scene);
    // Other boxes open from ticks after act() has returned, so their number is waited for. The
    // comparison of the whole list below then checks texts, order and count together.
    QVERIFY(catcher.waitForBoxes(expected.reports.size()));
    QStringList texts;
    for (const auto& box : catcher.boxes) {
      texts << box.text;
      QCOMPARE(box.title, QStringLiteral("client_window_tests"));  // this program's file name
      QCOMPARE(box.icon, QMessageBox::Critical);
      QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    QCOMPARE(texts, expected.reports);
  }

  void receivedBytesAreAppended_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QString>("log");
    const QByteArray an = QByteArray("안");  // three bytes in UTF-8
    struct Case {
      const char* name;
      QList<QByteArray> chunks;
      const char* log;
    };
    // A poll appends what it read, with CR LF as one break, and then one more break. So "ann> hel"
    // and "lo\r\n" give "ann> hel\nlo\n\n". An unfinished character is held back: the first poll
    // of the split one shows "민수> " and the second starts with the whole "안".
    const Case cases[] = {
        {"one line", {"ann> hi\r\n"}, "ann> hi\n\n"},
        {"two lines in one poll", {"a> 1\r\nb> 2\r\n"}, "a> 1\nb> 2\n\n"},
        {"a line over two polls", {"ann> hel", "lo\r\n"}, "ann> hel\nlo\n\n"},
        {"a korean character over two polls", {"민수> " + an.left(2), an.mid(2) + "녕\r\n"}, "민수> \n안녕\n\n"},
        {"lines from two polls", {"a> 1\r\n", "b> 2\r\n"}, "a> 1\n\nb> 2\n\n"},
    };
    for (const Case& c : cases) QTest::newRow(c.name) << c.chunks << QString::fromUtf8(c.log);
  }

  void receivedBytesAreAppended() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, log);
    ConnectedWindow chat;
    // With the timer stopped, a poll happens when the test asks for one, so the split into chunks
    // decides what the log shows.
    chat.form->Timer1->stop();
    for (const QByteArray& chunk : chunks) {
      chat.peer->send(chunk.toStdString());
      // The next chunk is sent after this one has reached the log; otherwise TCP could hand both
      // over in a single read.
      QVERIFY2(pollUntilLogChanges(*chat.form), chunk.constData());
    }
    for (int tick = 0; tick < 3; ++tick) chat.form->Timer1Timer(chat.form->Timer1);  // nothing more
    QCOMPARE(chat.form->moMsg->toPlainText(), log);
  }

  void idleTicksAppendNothing() {
    ConnectedWindow chat;
    chat.form->Timer1->stop();
    for (int tick = 0; tick < 3; ++tick) chat.form->Timer1Timer(chat.form->Timer1);
    QVERIFY(chat.form->moMsg->toPlainText().isEmpty());
    QVERIFY(chat.form->IdTCPClient1.connected());
  }

  void closeIsReportedOnceThenTicksDoNothing() {
    BoxCatcher catcher;
    ConnectedWindow chat;
    chat.peer->close();
    QVERIFY(catcher.waitForBoxes(1));
    // The running timer had to find the close; from here on the test calls the handler itself, so
    // the number of ticks is known.
    chat.form->Timer1->stop();
    for (int tick = 0; tick < 3; ++tick) chat.form->Timer1Timer(chat.form->Timer1);  // would throw if it read
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.front().text, QStringLiteral("Connection Closed Gracefully."));
    QVERIFY(!chat.form->IdTCPClient1.connected());
  }

  // Qt never runs a timer's handler inside itself, so a box opened by a
  // tick holds the ticks back anyway; a box opened by a click does not.
  void ticksBehindAnOpenBoxStackNoFurtherBoxes() {
    BoxCatcher catcher(1000);  // long enough for several ticks behind it
    ConnectedWindow chat;
    // The click below stays in its box's event loop, which is where this fires. The ticks of the
    // 300 ms timer go on there too, and they must keep the close to themselves until the first box
    // is gone.
    QTimer::singleShot(100, [&] { chat.peer->close(); });  // while the box is open
    click(chat.form->Button1);
    QVERIFY(catcher.waitForBoxes(2, 10000));
    QCOMPARE(catcher.mostOpenAtOnce, 1);
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("Already connected."));
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("Connection Closed Gracefully."));
  }

  // The relay goes away under two windows: each tells it in a box of its
  // own, over itself, one box after the other.
  void eachWindowReportsInABoxOverItself() {
    BoxCatcher catcher;
    TestListener listener;
    auto ann = shownWindow(listener.port());
    auto bob = shownWindow(listener.port());
    // The windows have the same size, so this puts bob's centre 48 to the right of ann's and 223
    // below it. A box centred over the wrong window then fails the distance check by far.
    bob->move(300, 330);
    QTRY_COMPARE(bob->frameGeometry().topLeft(), QPoint(300, 330));
    click(ann->Button1);
    // Clicking and accepting in turn ties each peer to its window.
    TestPeer annPeer = listener.accept();
    click(bob->Button1);
    TestPeer bobPeer = listener.accept();
    // No events run between the two closes, so both windows have something to report at nearly the
    // same time.
    annPeer.close();
    bobPeer.close();
    QVERIFY(catcher.waitForBoxes(2));
    QCOMPARE(catcher.mostOpenAtOnce, 1);
    QSet<const QWidget*> owners;
    for (const auto& box : catcher.boxes) {
      QCOMPARE(box.text, QStringLiteral("Connection Closed Gracefully."));
      QVERIFY(box.owner == ann.get() || box.owner == bob.get());
      owners.insert(box.owner);
      const QWidget* owner = box.owner == ann.get() ? ann.get() : bob.get();
      const QPoint offCentre = box.frame.center() - owner->frameGeometry().center();
      QVERIFY2(offCentre.manhattanLength() <= 4, qPrintable(QStringLiteral("%1,%2 off the owner's centre")
                                                                .arg(offCentre.x())
                                                                .arg(offCentre.y())));
      QCOMPARE(box.modality, Qt::ApplicationModal);
    }
    // Two boxes with one owner would pass the checks in the loop; this makes sure that both
    // windows reported.
    QCOMPARE(owners.size(), 2);
  }

  void viewFollowsTheEndUnlessScrolledUp() {
    ConnectedWindow chat;
    chat.form->Timer1->stop();
    QScrollBar* scroll = chat.form->moMsg->verticalScrollBar();
    const auto receiveLines = [&](int count) {
      std::string lines;
      for (int i = 0; i < count; ++i) lines += "ann> line " + std::to_string(i) + "\r\n";
      chat.peer->send(lines);
      return pollUntilLogChanges(*chat.form);
    };
    QVERIFY(receiveLines(100));
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
    scroll->setValue(0);  // the user scrolls up to read
    QVERIFY(receiveLines(10));
    QCOMPARE(scroll->value(), 0);
    // Going back to the end by hand is enough to resume following.
    scroll->setValue(scroll->maximum());
    QVERIFY(receiveLines(10));
    QCOMPARE(scroll->value(), scroll->maximum());
  }

  // The log shows no scroll bar, so a view left behind by a resize would
  // hide new lines without a sign: it keeps following the end through any
  // change of size, and stays where the user scrolled to.
  void viewFollowsTheEndThroughResizes_data() {
    QTest::addColumn<QList<QSize>>("sizes");
    QTest::addColumn<bool>("scrolledUp");
    struct Case {
      const char* name;
      QList<QSize> sizes;
      bool scrolledUp;
    };
    // The scrolled-up rows never go below the width of 464. The log's scroll bar counts lines, so
    // wrapping the lines above the view could give the same place another number than 10.
    const Case cases[] = {
        {"lower", {{464, 120}}, false},
        {"narrower", {{250, 218}}, false},
        {"bigger and back", {{700, 500}, {464, 218}}, false},
        {"smaller and back", {{300, 120}, {464, 218}}, false},
        {"scrolled up, then lower", {{464, 120}}, true},
        {"scrolled up, then bigger and back", {{700, 500}, {464, 218}}, true},
    };
    for (const Case& c : cases) QTest::newRow(c.name) << c.sizes << c.scrolledUp;
  }

  void viewFollowsTheEndThroughResizes() {
    QFETCH(QList<QSize>, sizes);
    QFETCH(bool, scrolledUp);
    ConnectedWindow chat;
    chat.form->Timer1->stop();
    QScrollBar* scroll = chat.form->moMsg->verticalScrollBar();
    // The count runs on across calls: the first 100 lines are numbered 0 to 99 and the last ten
    // 100 to 109, so the newest can be found by its number.
    int sent = 0;
    const auto receiveLines = [&](int count) {
      std::string lines;
      for (int i = 0; i < count; ++i, ++sent)  // long enough to wrap in a narrow window
        lines += "ann> line " + std::to_string(sent) + " of the chat, which goes on for a while\r\n";
      chat.peer->send(lines);
      return pollUntilLogChanges(*chat.form);
    };
    QVERIFY(receiveLines(100));
    QCOMPARE(scroll->value(), scroll->maximum());
    if (scrolledUp) scroll->setValue(10);
    for (const QSize& size : sizes) {
      chat.form->resize(size);
      QTRY_COMPARE(chat.form->moMsg->width(), size.width());
      QCoreApplication::processEvents();
      // Checked after each size and not just the last, so a view that is left behind in between is
      // caught even if the final size would hide it.
      if (!scrolledUp) QCOMPARE(scroll->value(), scroll->maximum());
    }
    QVERIFY(receiveLines(10));
    QCoreApplication::processEvents();
    if (scrolledUp) {
      QCOMPARE(scroll->value(), 10);
    } else {
      QCOMPARE(scroll->value(), scroll->maximum());
      const QTextCursor newest = chat.form->moMsg->document()->find(QStringLiteral("ann> line 109 "));
      // The bar's value alone does not show what is visible. cursorRect is in viewport
      // coordinates, so this checks that the newest line really lies in the part the user sees.
      QVERIFY(chat.form->moMsg->viewport()->rect().contains(chat.form->moMsg->cursorRect(newest)));
    }
  }

  void reconnectAfterTheRelayClosedStartsAfresh() {
    BoxCatcher catcher;
    ConnectedWindow chat;
    chat.peer->close();
    // The box shows that the window has noticed the close before the button is clicked again.
    QVERIFY(catcher.waitForBoxes(1));
    click(chat.form->Button1);
    TestPeer second = chat.listener.accept();
    typeText(chat.form->edMsg, "back");
    pressEnter(chat.form->edMsg);
    // The user name was left empty, so the line is "> back" and CR LF, 8 bytes. Nothing from the
    // first connection may come before it.
    QCOMPARE(second.readBytesAndAnyExtra(8), std::string("> back\r\n"));
  }
};

// The class is declared in a .cpp file with Q_OBJECT, so its moc output is included here, after
// the class it refers to.
QTEST_MAIN(ClientWindowTest)
#include "WindowTest.moc"
