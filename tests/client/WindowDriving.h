#pragma once

// The chat window driven through its widgets under Qt's offscreen
// platform, as a person would: shown, clicked, Enter pressed, connected to
// a listener of the test's own, and its timer's polls run by hand.

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/uClient.h"
#include "net/SocketOptions.h"
#include "net/TcpClient.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"

namespace client_tests {

// Short, so that a connect that never completes fails quickly.
inline constexpr std::chrono::milliseconds kTestConnectTimeout{400};

// The connection to `port` on 127.0.0.1: `limit` for the connect, and
// `deadPeerRule` for noticing a relay whose host vanished.
inline net::TcpClient::Settings connectionTo(std::uint16_t port,
                                             std::chrono::milliseconds limit = kTestConnectTimeout,
                                             const net::DeadPeerRule& deadPeerRule = net::kDeadPeerRule) {
  net::TcpClient::Settings settings{"127.0.0.1", port, limit};
  settings.deadPeerRule = deadPeerRule;
  return settings;
}

inline std::unique_ptr<client::TForm1> shownWindow(net::TcpClient::Settings settings) {
  auto form = std::make_unique<client::TForm1>(std::move(settings));
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) qWarning("window not exposed");
  return form;
}

inline std::unique_ptr<client::TForm1> shownWindow(std::uint16_t port) { return shownWindow(connectionTo(port)); }

inline void pressEnter(QWidget* field) { QTest::keyClick(field, Qt::Key_Return); }
inline void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Polls by hand (the timer stopped) until the log changes, within a bound.
inline bool pollUntilLogChanges(client::TForm1& form) {
  const QString before = form.moMsg->toPlainText();
  return QTest::qWaitFor(
      [&] {
        form.Timer1Timer(form.Timer1);
        return form.moMsg->toPlainText() != before;
      },
      5000);
}

// One window connected to a listener of its own, with the accepted end;
// `limit` and `deadPeerRule` as for connectionTo.
struct ConnectedWindow {
  explicit ConnectedWindow(std::chrono::milliseconds limit = kTestConnectTimeout,
                           const net::DeadPeerRule& deadPeerRule = net::kDeadPeerRule)
      : form(shownWindow(connectionTo(listener.port(), limit, deadPeerRule))) {
    click(form->Button1);
    peer.emplace(listener.accept());
  }
  testing_support::TestListener listener;
  std::unique_ptr<client::TForm1> form;
  std::optional<testing_support::TestPeer> peer;
};

}  // namespace client_tests
