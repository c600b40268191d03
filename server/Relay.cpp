#include "server/Relay.h"

#include <exception>

#include "net/SocketError.h"
#include "protocol/Protocol.h"

namespace server {
namespace {

// Adds a line to the batch, as it goes on the wire; empty lines are not
// relayed.
void addToBatch(std::string& wire, std::string_view line) {
  if (!line.empty()) protocol::appendLine(wire, line);
}

}  // namespace

Relay::Relay(std::uint16_t port) : Relay(net::anyIPv4(port)) {}

Relay::Relay(const net::Endpoint& address)
    : IdTCPServer1(IdThreadMgrDefault1, [this](net::PeerThread& t) { IdTCPServer1Execute(t); }),
      broadcaster_(IdTCPServer1, defaultWriterCount()) {
  IdTCPServer1.activate(address);
}

Relay::~Relay() {
  try {
    shutdown();
  } catch (const net::TerminateThreadTimeout&) {
    std::terminate();  // threads still use what goes now; nothing safe is left
  }
}

// Reads the next line and every further complete line the same receive
// brought in, and relays them together as one batch: one send per
// connection, in the one order every client sees. Before the batch is
// ordered, the sender waits while too much of what it sent is still on its
// way to some reader (Broadcaster::keepPace()). An overlong line ends
// the sender after the good lines before it have gone out, and relays
// nothing of itself.
void Relay::IdTCPServer1Execute(net::PeerThread& thread) {
  net::TcpConnection& connection = thread.connection();
  std::string wire;
  std::exception_ptr overlong;
  try {
    addToBatch(wire, connection.readLn());
    while (auto line = connection.takeBufferedLine()) addToBatch(wire, *line);
  } catch (const net::MaxLineLengthExceeded&) {
    if (wire.empty()) throw;
    overlong = std::current_exception();
  }
  if (!wire.empty()) {
    broadcaster_.keepPace(wire.size());  // a flood goes at the pace of its slowest live reader
    broadcaster_.send(wire);
  }
  if (overlong) std::rethrow_exception(overlong);
}

}  // namespace server
