#include "server/CommandLine.h"

#include "protocol/Protocol.h"

namespace server {

Command parseCommandLine(const std::vector<std::string>& words) {
  Command command;
  command.address = net::parseListenAddress("", protocol::kPort);
  command.line = windows::parseCommandLine(
      words, [&](const std::string& text) { command.address = net::parseListenAddress(text, protocol::kPort); });
  return command;
}

windows::CommandLineSyntax commandLineSyntax(const std::string& program) {
  return {program, "[ADDRESS][:PORT]",
          "The chat relay: every line a client sends goes to every client.",
          "  ADDRESS  where to listen: an IPv4 address, or an IPv6 address in brackets;\n"
          "           default: every IPv4 address; [::] takes IPv6 and IPv4 both,\n"
          "           127.0.0.1 keeps the chat to this machine\n"
          "  PORT     1 to 65535; default: " +
              std::to_string(protocol::kPort) + "\n",
          "Exit codes: 0 after the orderly end (window closed, SIGINT or SIGTERM);\n"
          "1 when the relay cannot start, or its connections do not end in time;\n"
          "2 for a bad argument.\n"};
}

}  // namespace server
