#pragma once

// From an Endpoint to the socket addresses a connect tries. A literal is
// turned into its one address on the spot; a name is looked up, which may
// take long and cannot be interrupted, so TcpClient does it on its connect
// worker (see TcpClient.h).

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/Address.h"

namespace net {

// One address to connect to, of any family.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress of(const sockaddr* address, socklen_t length);
  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// What a lookup gave: getaddrinfo's status (0, EAI_NONAME, EAI_AGAIN, ...)
// and, when it succeeded, the addresses in the order to try them.
struct Resolution {
  int status = 0;
  std::vector<SocketAddress> addresses;
};

// Looks host names up. Called on a connect worker, possibly after the
// client that asked has stopped waiting and is gone: an implementation must
// be thread-safe and own what it uses (the worker keeps it alive by its
// share).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Resolution resolve(const std::string& host, std::uint16_t port) const = 0;
};

// The system's lookup: getaddrinfo for stream sockets of any family, in the
// order the system prefers (/etc/gai.conf), /etc/hosts and DNS as
// /etc/nsswitch.conf says.
class SystemResolver : public Resolver {
 public:
  Resolution resolve(const std::string& host, std::uint16_t port) const override;
};

std::shared_ptr<const Resolver> systemResolver();

// The order in which a connect starts a name's addresses (RFC 8305, section
// 4): the families take turns, the family of the first address first, and
// within a family the order given stays. An IPv6 route that goes nowhere
// then holds the IPv4 addresses back by one attempt's delay, not by every
// IPv6 address's.
std::vector<SocketAddress> interleavedByFamily(const std::vector<SocketAddress>& addresses);

// The address of an IPv4 or IPv6 literal, a zone ("%eth0") included. Nothing
// is looked up. Empty when the text is no literal of its kind, or names a
// zone this machine does not have.
std::optional<SocketAddress> literalAddress(const Endpoint& endpoint);

}  // namespace net
