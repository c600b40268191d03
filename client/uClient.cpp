#include "client/uClient.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <limits>

#include "client/CompositionGuard.h"
#include "net/SocketError.h"
#include "windows/ErrorReport.h"
#include "windows/Placement.h"

namespace client {
namespace {

// The window as designed at 96 dpi: outer rectangle and the bar's controls.
const QRect kOuterRect(252, 107, 472, 245);
constexpr int kPanelHeight = 41;
const QRect kUserNameRect(8, 8, 85, 21);
const QRect kMessageRect(100, 8, 269, 21);
const QRect kButtonRect(380, 8, 75, 25);
// The button's distance to the right edge of the bar at the designed width;
// the bar spans the window's inner width.
const int kButtonRightGap =
    kOuterRect.marginsRemoved(windows::kDesignedFrame).width() - (kButtonRect.x() + kButtonRect.width());

QString fromBytes(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string toBytes(const QString& text) { return text.toUtf8().toStdString(); }

// A field's text as it goes into a line: a pasted or programmatic break
// shows as a space in the field, and is sent as one.
std::string lineText(const QLineEdit& field) { return withBreaksAsSpaces(toBytes(field.text())); }

// The typed character as the key handler sees it: CR for Enter, else the
// first byte of the text; 0 for keys that type nothing.
char typedCharacter(const QKeyEvent& key) {
  const QByteArray text = key.text().toUtf8();
  return text.isEmpty() ? '\0' : text.front();
}

QFont designedFont() {
  // The designed face, then a Korean one, so that Hangul never shows as boxes.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("NanumGothic"),
                    QStringLiteral("Noto Sans CJK KR")});
  font.setPixelSize(11);
  return font;
}

}  // namespace

std::string ReadAvailable(net::TcpClient& client) {
  const std::size_t count = client.readFromStack(net::kPollWait);
  if (count == 0) return {};
  std::string bytes(count, '\0');
  client.readBuffer(bytes.data(), count);
  return bytes;
}

TForm1::TForm1(net::TcpClient::Settings connection) : IdTCPClient1(std::move(connection)) {
  IdTCPClient1.setAntiFreeze(&IdAntiFreeze1);
  createControls();
  layOut();
  connectHandlers();
  Timer1->start();
}

// The timer goes first, so that no tick comes while the rest is taken down;
// the connection closes last, with the members declared after it gone.
TForm1::~TForm1() { delete Timer1; }

void TForm1::createControls() {
  setWindowTitle(QStringLiteral("Form1"));
  setFont(designedFont());
  moMsg = new QPlainTextEdit(this);
  moMsg->setReadOnly(true);
  moMsg->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  moMsg->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  moMsg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  moMsg->setFocusPolicy(Qt::StrongFocus);
  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  edUserName = new QLineEdit(Panel1);
  edMsg = new QLineEdit(Panel1);
  // A field's own cap would silently cut a long paste; the line's length is
  // checked where it is sent.
  for (QLineEdit* field : {edUserName, edMsg}) field->setMaxLength(std::numeric_limits<int>::max());
  Button1 = new QPushButton(QStringLiteral("접속"), Panel1);
  Button1->setAutoDefault(false);
  Timer1 = new QTimer(this);
  Timer1->setInterval(kPollInterval);
}

void TForm1::layOut() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(moMsg, 1);
  column->addWidget(Panel1);
  Panel1->setFixedHeight(kPanelHeight);
  edUserName->setGeometry(kUserNameRect);
  edMsg->setGeometry(kMessageRect);
  Button1->setGeometry(kButtonRect);
  windows::anchorToRightEdge(*Button1, kButtonRightGap);
  setTabOrder(moMsg, edUserName);
  setTabOrder(edUserName, edMsg);
  setTabOrder(edMsg, Button1);
  moMsg->setFocus();
  windows::placeByOuterGeometry(*this, kOuterRect, windows::kDesignedFrame);
}

void TForm1::connectHandlers() {
  connect(Button1, &QPushButton::clicked, this,
          [this] { windows::runReported(*this, [this] { Button1Click(Button1); }); });
  connect(Timer1, &QTimer::timeout, this,
          [this] { windows::runReported(*this, [this] { Timer1Timer(Timer1); }); });
  edMsg->installEventFilter(this);
  (new CompositionGuard(this))->watch({edUserName, edMsg});
  followTheEndOfTheLog();
}

// The log shows no scroll bar, so a view left above the end would hide new
// lines without a sign. It follows the end until the user scrolls up, and
// from the moment the user scrolls back down to it. Laying the lines out
// anew (new text, a resize) changes the range and never the user's choice:
// the log moves its view for that with the bar's signals blocked.
void TForm1::followTheEndOfTheLog() {
  QScrollBar* scroll = moMsg->verticalScrollBar();
  connect(scroll, &QScrollBar::valueChanged, this,
          [this, scroll](int value) { followingTheEnd_ = value == scroll->maximum(); });
  connect(scroll, &QScrollBar::rangeChanged, this, [this, scroll](int, int maximum) {
    if (followingTheEnd_) scroll->setValue(maximum);
  });
}

// The message field's key presses reach edMsgKeyPress before the field
// sees them; a key the handler sets to 0 never reaches the field.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched != edMsg || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  char key = typedCharacter(*static_cast<QKeyEvent*>(event));
  if (key == '\0') return false;
  windows::runReported(*this, [&] { edMsgKeyPress(edMsg, key); });
  return key == '\0';
}

void TForm1::Button1Click(QObject*) {
  IdTCPClient1.connect();
  receivedTail_.reset();  // a character cut by the last connection's end is lost with it
}

void TForm1::edMsgKeyPress(QObject*, char& Key) {
  if (Key != protocol::kCarriageReturn) return;
  Key = '\0';  // first, so that the Enter is swallowed even when the send fails
  const std::string line = chatLine(lineText(*edUserName), lineText(*edMsg));
  // The relay would close the connection over it and show nothing; the text
  // stays in the field, since the clearing below is skipped. Without a
  // connection the line goes nowhere, whatever its length: the write below
  // says so.
  if (IdTCPClient1.connected() && !fitsTheRelay(line)) throw net::MaxLineLengthExceeded();
  IdTCPClient1.writeLn(line);
  edMsg->clear();
}

// Ticks go on while an error box waits for OK (it holds up no event loop),
// so the window keeps taking what the relay sends. A tick never runs inside
// another one: a poll that finds nothing runs the pending events, and one
// poll at a time keeps what it appends in the order received.
void TForm1::Timer1Timer(QObject*) {
  if (ticking_) return;
  const QScopedValueRollback<bool> ticking(ticking_, true);
  if (!IdTCPClient1.connected()) return;
  const std::string text = ReadAvailable(IdTCPClient1);
  if (!text.empty()) appendToLog(text);
}

// Inserting at the end touches only the new blocks, so the log stays fast
// however long it grows. The view follows the end unless the user has
// scrolled up to read (followTheEndOfTheLog).
void TForm1::appendToLog(std::string_view bytes) {
  const std::string whole = receivedTail_.complete(bytes);
  if (whole.empty()) return;
  QTextCursor end(moMsg->document());
  end.movePosition(QTextCursor::End);
  end.insertText(fromBytes(whole) + fromBytes(protocol::kTerminator));
  // A window in the background asks for attention (its taskbar entry
  // flashes, say) until the user comes to it; it never takes the focus.
  if (!isActiveWindow()) QApplication::alert(this);
}

}  // namespace client
