#pragma once

// The chat window: a read-only log above a bar with the user name, the
// message and the connect button. Everything runs on the window thread:
// the button connects, Enter in the message field sends, and a timer polls
// the connection every 300 ms and appends what came to the log. While the
// connection waits, the anti-freeze runs the window's events, so these
// handlers may run nested in one another, never in parallel.

#include <QWidget>
#include <chrono>
#include <string>
#include <string_view>

#include "client/ChatText.h"
#include "client/CommandLine.h"
#include "client/EventLoopAntiFreeze.h"
#include "net/TcpClient.h"

class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace client {

// How often the timer polls the connection.
inline constexpr std::chrono::milliseconds kPollInterval{300};

// The bytes that one poll of the connection received; empty when nothing
// arrived. Throws what the read throws.
std::string ReadAvailable(net::TcpClient& client);

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The relay's address and the connect time-out; tests give their own
  // listener and a short time-out.
  explicit TForm1(net::TcpClient::Settings connection = client::defaultRelay());
  ~TForm1() override;

  // Handlers. Each throws what fails; the event glue reports it.
  void Button1Click(QObject* Sender);
  // Key is the typed character; setting it to 0 swallows the key. Enter
  // sends "name> message", breaks as spaces. Without a connection it throws
  // what the write throws ("Not Connected", ...); with one, a line longer
  // than the relay takes throws MaxLineLengthExceeded and stays in the
  // field, unsent.
  void edMsgKeyPress(QObject* Sender, char& Key);
  void Timer1Timer(QObject* Sender);

  // Members, in the order the window declares them.
  QPlainTextEdit* moMsg;
  QFrame* Panel1;
  QLineEdit* edUserName;
  QLineEdit* edMsg;
  net::TcpClient IdTCPClient1;
  EventLoopAntiFreeze IdAntiFreeze1;
  QPushButton* Button1;
  QTimer* Timer1;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createControls();
  void layOut();
  void connectHandlers();
  void followTheEndOfTheLog();
  // Puts bytes at the very end of the log, followed by CR LF.
  void appendToLog(std::string_view bytes);

  Utf8Tail receivedTail_;
  bool followingTheEnd_ = true;  // the user has not scrolled the log up
  bool ticking_ = false;  // Timer1Timer is running
};

}  // namespace client
