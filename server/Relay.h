#pragma once

// The relay: every non-empty line that any client sends goes to every
// connected client, the sender included, all of them in one common order.
// Holds no window; the relay program's window and its service mode both run
// one of these.

#include <cstdint>
#include <string>

#include "net/TcpServer.h"
#include "server/Broadcaster.h"

namespace server {

class Relay {
 public:
  // Starts listening on `port` of every IPv4 address at once; throws what
  // activation throws.
  explicit Relay(std::uint16_t port);
  // The same on one address (or "::" for IPv6 and IPv4 both).
  explicit Relay(const net::Endpoint& address);
  // Ends the connections first: their threads use the broadcaster. When
  // they do not end in time, the process ends here instead
  // (leaveWithConnectionThreadsRunning(), RelayProcess.h).
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const noexcept { return IdTCPServer1.port(); }

  // Connections listed right now (accepted and not yet gone).
  std::size_t connectionCount() { return IdTCPServer1.connectionCount(); }

  // Orderly end of every connection; throws TerminateThreadTimeout. A
  // program ends its relay through endRelay() (RelayProcess.h), which
  // leaves the process on that error.
  void shutdown() { IdTCPServer1.deactivate(); }

 private:
  // Called again and again by every connection thread.
  void IdTCPServer1Execute(net::PeerThread& thread);

  net::ThreadMgrDefault IdThreadMgrDefault1;
  net::TcpServer IdTCPServer1;
  Broadcaster broadcaster_;
};

}  // namespace server
