#include "server/Relay.h"

#include <exception>

#include "net/SocketError.h"
#include "protocol/Protocol.h"
#include "server/RelayProcess.h"

namespace server {
namespace {

void appendLine(std::string& wire, std::string_view line) {
  if (line.empty()) return;  // empty lines are not relayed
  wire.append(line).append(protocol::kTerminator);
}

}  // namespace

Relay::Relay(std::uint16_t port)
    : Relay(net::Endpoint{std::string(net::kAnyIPv4), port, net::Endpoint::Kind::IPv4}) {}

Relay::Relay(const net::Endpoint& address)
    : IdTCPServer1(IdThreadMgrDefault1, [this](net::PeerThread& t) { IdTCPServer1Execute(t); }),
      broadcaster_(IdTCPServer1, defaultWriterCount()) {
  IdTCPServer1.activate(address);
}

Relay::~Relay() { endRelay(*this); }

// Reads the next line and every further complete line the same receive
// brought in, and relays them together as one batch: one send per
// connection, in the one order every client sees. An overlong line ends
// the sender after the good lines before it have gone out, and relays
// nothing of itself.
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
  if (!wire.empty()) broadcaster_.send(wire);
  if (overlong) std::rethrow_exception(overlong);
}

}  // namespace server
