#include "server/CommandLine.h"

#include <stdexcept>

#include "protocol/Protocol.h"

namespace server {
namespace {

// A whole number from 0 to kMostPerAddress; empty: 0.
std::size_t parseMaxPerAddress(const std::string& text) {
  if (text.empty()) return 0;
  if (text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos) {
    const std::size_t number = std::stoul(text);
    if (number <= kMostPerAddress) return number;
  }
  throw std::invalid_argument("bad --max-per-address value \"" + text + "\": a number from 0 (no cap) to " +
                              std::to_string(kMostPerAddress));
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& words) {
  Command command;
  command.address = net::parseListenAddress("", protocol::kPort);
  std::vector<std::string> urls;
  std::string chat;
  command.line = windows::parseCommandLine(
      words, [&](const std::string& text) { command.address = net::parseListenAddress(text, protocol::kPort); },
      {{"max-per-address", "N", [&](const std::string& text) { command.maxPerAddress = parseMaxPerAddress(text); }},
       {"cluster", "URL[,URL...]",
        [&](const std::string& text) { urls = text.empty() ? urls : cluster::parseEngineUrls(text); }},
       {"chat", "NAME", [&](const std::string& text) { chat = text.empty() ? chat : cluster::checkChatName(text); }}});
  if (command.line.action != windows::CommandLine::Action::Run) return command;
  if (urls.empty() && !chat.empty()) {
    command.line.action = windows::CommandLine::Action::Refuse;
    command.line.error = "--chat names a chat of an engine: it needs --cluster";
    return command;
  }
  if (!urls.empty())
    command.cluster = cluster::ClusterSettings{urls, chat.empty() ? std::string(cluster::kDefaultChat) : chat};
  return command;
}

windows::CommandLineSyntax commandLineSyntax(const std::string& program) {
  return {program, "[ADDRESS][:PORT]",
          "The chat relay: every line a client sends goes to every client.",
          "  ADDRESS  where to listen: an IPv4 address, or an IPv6 address in brackets;\n"
          "           default: every IPv4 address; [::] takes IPv6 and IPv4 both,\n"
          "           127.0.0.1 keeps the chat to this machine\n"
          "  PORT     1 to 65535; default: " +
              std::to_string(protocol::kPort) +
              "\n"
              "\n"
              "  --max-per-address N  at most N connections from one address at a time;\n"
              "                 one more is refused at once; default and 0: no cap\n"
              "  --cluster URL[,URL...]  share one chat with the other relays that use\n"
              "                 this engine (NATS with JetStream): its nodes, nats://HOST:PORT\n"
              "  --chat NAME    which of the engine's chats: letters, digits, - and _;\n"
              "                 default: " +
              std::string(cluster::kDefaultChat) + "\n",
          "Exit codes: 0 after the orderly end (window closed, SIGINT or SIGTERM);\n"
          "1 when the relay cannot start (with --cluster: also when no node of the\n"
          "engine answers within 10 s), or its connections do not end in time;\n"
          "2 for a bad argument.\n"};
}

}  // namespace server
