/*
 * Turns the words of the command line into the relay address and the connection settings the chat
 * window uses. The general syntax is left to the windows parser, which gets a callback that passes
 * an address to `parseRelay`; there the text is parsed first, and then an IPv6 zone is checked
 * against this machine's interfaces. When no relay is named, the settings fall back to the
 * loopback address on the protocol's port.
 */
#include "client/CommandLine.h"

#include <net/if.h>

#include "protocol/Protocol.h"

namespace client {
namespace {

// A link-local address is reached through the interface its zone names
// ("[fe80::1%eth0]"); one this machine does not have could never connect,
// so it is refused with the other bad addresses, before the window opens.
// A zone may also be the interface's number ("%2").
void requireKnownZone(const net::Endpoint& relay, const std::string& text) {
  const std::size_t percent = relay.host.find('%');
  if (relay.kind != net::Endpoint::Kind::IPv6 || percent == std::string::npos) return;
  const std::string zone = relay.host.substr(percent + 1);
  char name[IF_NAMESIZE];
  // A zone of digits is taken as an interface number, any other as a name. At most nine digits
  // count as a number, since 999999999 still fits an `unsigned`; a longer run of digits is looked
  // up as a name.
  const bool numbered = zone.find_first_not_of("0123456789") == std::string::npos && zone.size() < 10;
  const bool known = numbered ? ::if_indextoname(static_cast<unsigned>(std::stoul(zone)), name) != nullptr
                              : ::if_nametoindex(zone.c_str()) != 0;
  if (!known)
    throw net::BadAddress("bad address \"" + text + "\": this machine has no network interface \"" + zone + "\"");
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& words) {
  Command command;
  // `command.relay` stays empty unless the parser calls back with an address, which is how later
  // code tells "none given" from an address equal to the default.
  command.line = windows::parseCommandLine(words, [&](const std::string& text) { command.relay = parseRelay(text); });
  return command;
}

net::Endpoint parseRelay(const std::string& text) {
  net::Endpoint relay = net::parseConnectAddress(text, protocol::kPort);
  requireKnownZone(relay, text);
  return relay;
}

windows::CommandLineSyntax commandLineSyntax(const std::string& program) {
  return {program, "[HOST[:PORT]]",
          "The chat window; it connects to the relay when its button is pressed.",
          "  HOST  the relay: a host name, an IPv4 address, or an IPv6 address in\n"
          "        brackets ([::1], [fe80::1%eth0]); default: the line relay=HOST[:PORT]\n"
          "        of ~/.config/lanchat/client.conf, else of /etc/xdg/lanchat/client.conf,\n"
          "        else this machine (127.0.0.1)\n"
          "  PORT  1 to 65535; default: " +
              std::to_string(protocol::kPort) + "\n",
          "Exit codes: 0 when the window is closed; 1 when it cannot start (no display\n"
          "it can open); 2 for a bad argument or setting.\n"};
}

net::Endpoint defaultRelay() { return {std::string(net::kLoopbackIPv4), protocol::kPort, net::Endpoint::Kind::IPv4}; }

// Reads no configuration file: a relay set there has to be passed in as `relay`, or the loopback
// default is used.
net::TcpClient::Settings connectionSettings(const std::optional<net::Endpoint>& relay) {
  return net::TcpClient::Settings(relay.value_or(defaultRelay()));
}

}  // namespace client
