#pragma once

// The relay's window: empty, it only keeps the relay running while it is
// open. Listening starts while the window is made, before it is shown;
// closing it ends every connection in an orderly way (endRelay(), which
// ends the process when connection threads outlive the wait).

#include <QWidget>
#include <cstdint>

#include "server/Relay.h"

class QCloseEvent;

namespace server {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Throws what starting the relay throws; the window then never appears.
  // Listens on `address`; the port alone means every IPv4 address.
  explicit TForm1(const net::Endpoint& address);
  explicit TForm1(const RelaySettings& settings);
  explicit TForm1(std::uint16_t port);

  std::uint16_t port() const noexcept { return relay_.port(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Relay relay_;
};

}  // namespace server
