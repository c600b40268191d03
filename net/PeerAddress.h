#pragma once

// A connected client's address, as the relay counts and names it: its host
// (what a cap per address counts) and its port. An IPv4 client of a
// dual-stack listener ("[::]") is its IPv4 address, as on an IPv4 listener.
// Fixed size, no allocation: every connection keeps one.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace net {

struct PeerHost {
  std::array<unsigned char, 16> bytes{};  // IPv4: the first 4
  bool ipv4 = true;

  friend auto operator<=>(const PeerHost&, const PeerHost&) = default;
  friend bool operator==(const PeerHost&, const PeerHost&) = default;

  // "10.0.0.7", "fe80::1".
  std::string text() const;
};

struct PeerAddress {
  PeerHost host;
  std::uint16_t port = 0;

  // The other end of the connected socket `fd`; 0.0.0.0:0 when the system
  // cannot tell (the client already gone).
  static PeerAddress of(int fd) noexcept;

  // False for 0.0.0.0:0: no client has port 0.
  bool known() const noexcept { return port != 0; }

  // "10.0.0.7:51234", "[fe80::1]:51234".
  std::string text() const;
};

}  // namespace net
