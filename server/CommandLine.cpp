/*
 * Turns the relay's command-line words into a Command and supplies its usage text. Parsing goes in
 * two passes: callbacks handed to windows::parseCommandLine check each value alone and store it,
 * then clusterSettingsOf() judges the cluster options together, since one may come before the
 * option it depends on. The credentials and CA files are opened only in that second pass, and only
 * when the first ended in Run and engine URLs were given. A bad combination becomes a Refuse
 * action with its one-line error, not an exception.
 */
#include "server/CommandLine.h"

#include <stdexcept>

#include "protocol/Protocol.h"

namespace server {
namespace {

// A whole number from 0 to kMostPerAddress; empty: 0.
std::size_t parseMaxPerAddress(const std::string& text) {
  if (text.empty()) return 0;
  // Seven digits are enough for kMostPerAddress and too few to overflow std::stoul. The
  // digits-only test comes first because stoul itself would take "-1", " 5" or "5x". So "0000005"
  // gives 5, while "00000005" is refused for its length.
  if (text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos) {
    const std::size_t number = std::stoul(text);
    if (number <= kMostPerAddress) return number;
  }
  throw std::invalid_argument("bad --max-per-address value \"" + text + "\": a number from 0 (no cap) to " +
                              std::to_string(kMostPerAddress));
}

// What --cluster and its companions said, before they are checked together.
struct ClusterWords {
  // Empty means not given, for the list and the strings alike.
  std::vector<std::string> urls;
  std::string chat, authFile, caFile;
};

// An empty value is the option not given (what the service passes when
// its setting is empty).
windows::ValueOption optionInto(const char* name, const char* valueName, std::string& value) {
  // The callback keeps a reference to `value`, which must outlive the parse. An empty text leaves
  // what an earlier call stored.
  return {name, valueName, [&value](const std::string& text) { value = text.empty() ? value : text; }};
}

// The engine's settings, or nothing without --cluster; throws
// std::invalid_argument (one line) for a companion without it or a file
// that cannot serve.
std::optional<cluster::ClusterSettings> clusterSettingsOf(const ClusterWords& words) {
  if (words.urls.empty()) {
    if (!words.chat.empty())
      throw std::invalid_argument("--chat names a chat of an engine: it needs --cluster");
    if (!words.authFile.empty())
      throw std::invalid_argument("--cluster-auth names the engine's credentials: it needs --cluster");
  }
  // Tested before the return for no URLs, so that a lone --cluster-ca is judged here too instead
  // of being dropped silently.
  if (!words.caFile.empty() && !cluster::usesTls(words.urls))
    throw std::invalid_argument(
        "--cluster-ca names the CA of the engine's certificates: it needs --cluster with tls:// URLs");
  if (words.urls.empty()) return std::nullopt;
  // An empty chat name takes the default here, so ClusterWords can still tell whether --chat was
  // given.
  cluster::ClusterSettings settings{words.urls,
                                    words.chat.empty() ? std::string(cluster::kDefaultChat) : words.chat};
  if (!words.authFile.empty()) settings.credentials = cluster::readEngineCredentials(words.authFile);
  if (!words.caFile.empty()) settings.caFile = cluster::checkCaFile(words.caFile);
  return settings;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& words) {
  Command command;
  // Set before the parse, so it stands when no address word comes.
  command.address = net::parseListenAddress("", protocol::kPort);
  // This local doesn't hide the namespace of the same name: before `::`, only namespaces and types
  // are looked up.
  ClusterWords cluster;
  // The callbacks write to the other fields of `command` and to `cluster`, never to command.line,
  // which this assignment replaces when the parse returns. An empty --max-per-address sets the cap
  // back to 0, whereas an empty cluster option keeps the earlier value.
  command.line = windows::parseCommandLine(
      words, [&](const std::string& text) { command.address = net::parseListenAddress(text, protocol::kPort); },
      {{"max-per-address", "N", [&](const std::string& text) { command.maxPerAddress = parseMaxPerAddress(text); }},
       {"cluster", "URL[,URL...]",
        [&](const std::string& text) { cluster.urls = text.empty() ? cluster.urls : cluster::parseEngineUrls(text); }},
       {"chat", "NAME",
        [&](const std::string& text) { cluster.chat = text.empty() ? cluster.chat : cluster::checkChatName(text); }},
       optionInto("cluster-auth", "FILE", cluster.authFile), optionInto("cluster-ca", "FILE", cluster.caFile)});
  if (command.line.action != windows::CommandLine::Action::Run) return command;
  try {
    // If this throws, command.cluster stays empty. Exceptions other than std::invalid_argument
    // pass on to the caller.
    command.cluster = clusterSettingsOf(cluster);
  } catch (const std::invalid_argument& refused) {
    command.line.action = windows::CommandLine::Action::Refuse;
    command.line.error = refused.what();
  }
  return command;
}

// The port and chat defaults come from the constants the parser uses, so the help follows a change
// to them; the other figures are plain text to keep in step by hand.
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
              "                 this engine (NATS with JetStream): its nodes, nats://HOST:PORT,\n"
              "                 or tls://HOST:PORT for TLS with the engine's name checked\n"
              "  --chat NAME    which of the engine's chats: letters, digits, - and _;\n"
              "                 default: " +
              std::string(cluster::kDefaultChat) +
              "\n"
              "  --cluster-auth FILE  the relay's credentials for the engine: lines\n"
              "                 user=NAME and password=SECRET, or token=SECRET, or a NATS\n"
              "                 credentials file (user JWT and seed); only its owner may read it\n"
              "  --cluster-ca FILE  with tls://: the CA (PEM) that signed the engine's\n"
              "                 certificates; default: the system's CAs\n",
          "Exit codes: 0 after the orderly end (window closed, SIGINT or SIGTERM);\n"
          "1 when the relay cannot start (with --cluster: also when no node of the\n"
          "engine answers within 10 s, or the engine refuses the relay), or its\n"
          "connections do not end in time;\n"
          "2 for a bad argument.\n"};
}

}  // namespace server
