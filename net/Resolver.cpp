/*
 * Names and literals both go through one getaddrinfo call: a name with any family allowed, a
 * literal with its own family and numeric parsing only. Addresses are copied out of the system's
 * list, so a Resolution outlives it. A failed call comes back as a status, which literalAddress
 * turns into an empty optional.
 */
#include "net/Resolver.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace net {
namespace {

Resolution getAddresses(const std::string& host, std::uint16_t port, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  Resolution resolution;
  resolution.status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // A failed call hands back no list, so there is nothing to free.
  if (resolution.status != 0) return resolution;
  for (const addrinfo* a = found; a; a = a->ai_next)
    resolution.addresses.push_back(SocketAddress::of(a->ai_addr, a->ai_addrlen));
  ::freeaddrinfo(found);
  return resolution;
}

}  // namespace

SocketAddress SocketAddress::of(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  // Capped at the storage's size, which bounds the copy below.
  result.length = std::min<socklen_t>(length, sizeof result.storage);
  std::memcpy(&result.storage, address, result.length);
  return result;
}

Resolution SystemResolver::resolve(const std::string& host, std::uint16_t port) const {
  return getAddresses(host, port, AF_UNSPEC, 0);
}

std::shared_ptr<const Resolver> systemResolver() { return std::make_shared<const SystemResolver>(); }

std::vector<SocketAddress> interleavedByFamily(const std::vector<SocketAddress>& addresses) {
  if (addresses.empty()) return {};
  const int firstFamily = addresses.front().family();
  std::vector<SocketAddress> first, other;
  for (const SocketAddress& a : addresses) (a.family() == firstFamily ? first : other).push_back(a);
  std::vector<SocketAddress> order;
  order.reserve(addresses.size());
  // Runs to the end of the longer list, so one family's leftovers follow in their order: 6a 6b 6c
  // 4a becomes 6a 4a 6b 6c.
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

std::optional<SocketAddress> literalAddress(const Endpoint& endpoint) {
  if (endpoint.kind == Endpoint::Kind::Name) return std::nullopt;
  const int family = endpoint.kind == Endpoint::Kind::IPv6 ? AF_INET6 : AF_INET;
  Resolution parsed = getAddresses(endpoint.host, endpoint.port, family, AI_NUMERICHOST);
  if (parsed.status != 0 || parsed.addresses.empty()) return std::nullopt;
  return parsed.addresses.front();
}

}  // namespace net
