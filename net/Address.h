#pragma once

// Where a connection goes or a listener listens, as a user writes it on the
// command line: "HOST[:PORT]" for the chat window, "[ADDRESS][:PORT]" for
// the relay. An IPv6 address is written in brackets ("[::1]:1234",
// "[fe80::1%eth0]"), so that its colons are never taken for the port's.
// Parsing is plain text work: nothing is looked up here.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace net {

struct Endpoint {
  enum class Kind { IPv4, IPv6, Name };

  // An IPv4 or IPv6 literal (brackets removed, a zone kept: "fe80::1%eth0"),
  // or a host name to be looked up when connecting.
  std::string host;
  std::uint16_t port = 0;
  Kind kind = Kind::IPv4;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Every local IPv4 address: what the relay listens on unless told otherwise.
inline constexpr std::string_view kAnyIPv4 = "0.0.0.0";
// This machine, over IPv4.
inline constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";

// Every local IPv4 address on `port`: the relay's listener by default.
inline Endpoint anyIPv4(std::uint16_t port) { return Endpoint{std::string(kAnyIPv4), port, Endpoint::Kind::IPv4}; }

// An argument that does not parse. what() is one line that says what is
// wrong with it, for the user.
class BadAddress : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "HOST[:PORT]": a host name, an IPv4 address or a bracketed IPv6 address,
// then optionally a port from 1 to 65535 (`defaultPort` when none is given).
Endpoint parseConnectAddress(std::string_view text, std::uint16_t defaultPort);

// "[ADDRESS][:PORT]": an IPv4 address or a bracketed IPv6 address, or
// nothing (every IPv4 address); optionally a port from 1 to 65535. Names
// are refused: a listener binds to an address of this machine.
Endpoint parseListenAddress(std::string_view text, std::uint16_t defaultPort);

// A host written bare (no brackets, no port): an IPv4 literal, an IPv6
// literal (a zone allowed), or else a name. Nothing is checked or looked up.
Endpoint endpointOf(std::string host, std::uint16_t port);

// The endpoint as a user would write it back ("[::1]:1234").
std::string toString(const Endpoint& endpoint);

}  // namespace net
