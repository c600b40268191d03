#include "server/Relay.h"

#include <exception>

#include "net/SocketError.h"
#include "protocol/Protocol.h"

namespace server {
namespace {

void appendLine(std::string& wire, const std::string& line) {
  if (line.empty()) return;  // empty lines are not relayed
  wire.append(line).append(protocol::kTerminator);
}

}  // namespace

Relay::Relay(std::uint16_t port)
    : IdTCPServer1(IdThreadMgrDefault1, [this](net::PeerThread& t) { IdTCPServer1Execute(t); }) {
  IdTCPServer1.activate(port);
}

// Reads the next line and every further complete line the same receive
// brought in, and relays them together: one hold of the list and one send
// per connection. An overlong line ends the sender after the good lines
// before it have gone out, and relays nothing of itself.
void Relay::IdTCPServer1Execute(net::PeerThread& thread) {
  net::TcpConnection& connection = thread.connection();
  std::string wire;
  std::exception_ptr overlong;
  try {
    appendLine(wire, connection.readLn());
    while (auto line = connection.takeBufferedLine()) appendLine(wire, *line);
  } catch (const net::MaxLineLengthExceeded&) {
    if (wire.empty()) throw;
    overlong = std::current_exception();
  }
  if (!wire.empty()) broadcast(wire);
  if (overlong) std::rethrow_exception(overlong);
}

// A connection whose write fails, or cannot finish within the write
// time-out, is stopped and shut down so that its thread ends; the others
// still get the lines.
void Relay::broadcast(const std::string& wire) {
  auto list = IdTCPServer1.lockList();
  for (net::PeerThread* peer : list.threads()) {
    try {
      peer->connection().write(wire);
    } catch (const net::NetError&) {
      peer->stop();
      peer->connection().shutdown();
    }
  }
}

}  // namespace server
