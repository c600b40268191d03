#pragma once

// Free ports, for tests that tell a program where to listen or to connect,
// so that they need not share port 1234, and the address that names one on
// the loopback. (A port held by a listener of the test's own is a
// TestListener.) And this process's own end of a connection to such a port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

// A port that nothing listens on right now, on IPv4 and IPv6 both (on
// IPv4 alone where the machine has no IPv6).
inline std::uint16_t freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  addr.ss_family = fd >= 0 ? AF_INET6 : AF_INET;
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  socklen_t length = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// "127.0.0.1:PORT", the argument that puts a program on `port` of the
// loopback.
inline std::string loopbackAt(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The socket of this process whose peer is `port` over IPv4: its end of a
// connection to a listener of the test's own; -1 when there is none.
inline int socketConnectedTo(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    if (peer.ss_family == AF_INET && ntohs(v4->sin_port) == port) return fd;
  }
  return -1;
}

}  // namespace testing_support
