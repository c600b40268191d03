/*
 * Turns the program's words into a Command: the shared parser calls back for the address and for
 * each option, and the rule that ties the two options together is applied once every word has been
 * read. The usage text takes its port and chat name from the same constants as the parser's
 * defaults, so the two agree.
 */
#include "server/CommandLine.h"

#include "protocol/Protocol.h"

namespace server {

Command parseCommandLine(const std::vector<std::string>& words) {
  Command command;
  // Set before parsing, so the default endpoint stands when no address is given.
  command.address = net::parseListenAddress("", protocol::kPort);
  std::vector<std::string> urls;
  std::string chat;
  // An empty option text keeps the value gathered so far, so it neither clears it nor reaches the
  // URL or name check.
  command.line = windows::parseCommandLine(
      words, [&](const std::string& text) { command.address = net::parseListenAddress(text, protocol::kPort); },
      {{"cluster", "URL[,URL...]",
        [&](const std::string& text) { urls = text.empty() ? urls : cluster::parseEngineUrls(text); }},
       {"chat", "NAME", [&](const std::string& text) { chat = text.empty() ? chat : cluster::checkChatName(text); }}});
  // Any other action goes back as it is, so the check below cannot replace its outcome.
  if (command.line.action != windows::CommandLine::Action::Run) return command;
  // Checked after parsing, so the order of the options does not matter. "--chat team" is refused
  // alone and also beside an empty --cluster, while an empty --chat alone passes.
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
