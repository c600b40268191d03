/*
 * Turns a connected socket's remote end into a fixed-size host and port, folding IPv4-mapped IPv6
 * into plain IPv4, and formats both as text.
 */
#include "net/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace net {

PeerAddress PeerAddress::of(int fd) noexcept {
  PeerAddress peer;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return peer;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    std::memcpy(peer.host.bytes.data(), &v4.sin_addr, 4);
    peer.port = ntohs(v4.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    peer.port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::memcpy(peer.host.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
    } else {
      peer.host.ipv4 = false;
      std::memcpy(peer.host.bytes.data(), v6.sin6_addr.s6_addr, 16);
    }
  }
  return peer;
}

std::string PeerHost::text() const {
  // Zero-filled, so a failed conversion gives an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::string PeerAddress::text() const {
  const std::string name = host.text();
  const std::string number = std::to_string(port);
  // The brackets keep the port's colon apart from those inside an IPv6 address.
  return host.ipv4 ? name + ":" + number : "[" + name + "]:" + number;
}

}  // namespace net
