#include "client/CommandLine.h"

#include "protocol/Protocol.h"

namespace client {

Command parseCommandLine(const std::vector<std::string>& words) {
  Command command;
  command.line = windows::parseCommandLine(
      words, [&](const std::string& text) { command.relay = net::parseConnectAddress(text, protocol::kPort); });
  return command;
}

windows::CommandLineSyntax commandLineSyntax(const std::string& program) {
  return {program, "[HOST[:PORT]]",
          "The chat window; it connects to the relay when its button is pressed.",
          "  HOST  the relay: a host name, an IPv4 address, or an IPv6 address in\n"
          "        brackets ([::1], [fe80::1%eth0]); default: this machine (127.0.0.1)\n"
          "  PORT  1 to 65535; default: " +
              std::to_string(protocol::kPort) + "\n",
          "Exit codes: 0 when the window is closed; 1 when it cannot start (no display\n"
          "it can open); 2 for a bad argument.\n"};
}

net::Endpoint defaultRelay() { return {std::string(net::kLoopbackIPv4), protocol::kPort, net::Endpoint::Kind::IPv4}; }

net::TcpClient::Settings connectionSettings(const std::optional<net::Endpoint>& relay) {
  return net::TcpClient::Settings(relay.value_or(defaultRelay()));
}

}  // namespace client
