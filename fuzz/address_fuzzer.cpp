// The address arguments of both programs against any text: a parse either
// gives an endpoint or throws BadAddress with a reason, never anything else;
// what parses is written back by toString() into a text that parses, with
// any default port, to the same endpoint; and a literal is one the system's
// own parser takes.
//
//   byte 0      bit 0: 0 the window's form (parseConnectAddress), 1 the
//               relay's (parseListenAddress)
//   bytes 1-2   the default port (0 stands for 1234: the programs never pass 0)
//   the rest    the argument, any bytes (a NUL included, which the parser
//               must refuse rather than read past)

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "net/Address.h"

namespace {

using Kind = net::Endpoint::Kind;
using Parser = net::Endpoint (*)(std::string_view, std::uint16_t);

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "address: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  __builtin_trap();
}

std::optional<net::Endpoint> parse(Parser parser, std::string_view text, std::uint16_t defaultPort) {
  try {
    return parser(text, defaultPort);
  } catch (const net::BadAddress& e) {
    if (std::strlen(e.what()) == 0) fail("BadAddress without a reason", text);
    return std::nullopt;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fail("an exception other than BadAddress", text);
  } catch (...) {
    fail("an exception other than BadAddress", text);
  }
}

bool systemTakes(int family, const std::string& literal) {
  unsigned char address[sizeof(in6_addr)];
  return literal.find('\0') == std::string::npos && ::inet_pton(family, literal.c_str(), address) == 1;
}

void checkEndpoint(const net::Endpoint& endpoint, bool listening, std::string_view text) {
  if (endpoint.port == 0) fail("port 0 accepted", text);
  if (endpoint.host.empty()) fail("an empty host accepted", text);
  switch (endpoint.kind) {
    case Kind::IPv4:
      if (!systemTakes(AF_INET, endpoint.host)) fail("an IPv4 literal the system does not take", text);
      break;
    case Kind::IPv6:
      if (!systemTakes(AF_INET6, endpoint.host.substr(0, endpoint.host.find('%'))))
        fail("an IPv6 literal the system does not take", text);
      break;
    case Kind::Name:
      if (listening) fail("a listener given a name to look up", text);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool listening = (data[0] & 1) != 0;
  const Parser parser = listening ? net::parseListenAddress : net::parseConnectAddress;
  const auto givenPort = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::uint16_t defaultPort = givenPort == 0 ? 1234 : givenPort;
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  const auto endpoint = parse(parser, text, defaultPort);
  if (!endpoint) return 0;
  checkEndpoint(*endpoint, listening, text);
  const std::string written = net::toString(*endpoint);
  const std::uint16_t otherDefault = defaultPort == 1 ? 2 : 1;
  const auto again = parse(parser, written, otherDefault);
  if (!again) fail("toString() wrote a text that does not parse", text);
  if (*again != *endpoint) fail("toString() wrote a text that parses to another endpoint", text);
  return 0;
}
