#pragma once

// Which engine a relay shares its chat through, and which chat: what
// `--cluster URL[,URL...]` and `--chat NAME` say. Relays on one engine with
// one chat name share one chat; other names are other chats on the same
// engine. Plain text work: nothing is looked up or connected here; the one
// failure of the engine that a relay's process needs to know, too.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace server::cluster {

inline constexpr std::string_view kDefaultChat = "lanchat";
// The engine's own port, for a URL that names none.
inline constexpr std::uint16_t kEnginePort = 4222;
inline constexpr std::size_t kLongestChatName = 64;

struct ClusterSettings {
  std::vector<std::string> urls;  // "nats://HOST:PORT", in the order given
  std::string chat{kDefaultChat};

  friend bool operator==(const ClusterSettings&, const ClusterSettings&) = default;
};

// The engine could not be reached, or its chat's stream not readied, in the
// time a relay waits at start; what() is one line for the user. Here, with
// the settings, so that a relay's process can tell it without the engine's
// headers.
class EngineUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not parse; what() is one line for the user.
class BadClusterValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "nats://HOST[:PORT],nats://HOST[:PORT],...": each one a node of the
// engine (a host name, an IPv4 address or a bracketed IPv6 address, and a
// port from 1 to 65535). Returns them as the engine's client library takes
// them; throws BadClusterValue.
std::vector<std::string> parseEngineUrls(std::string_view text);

// Letters, digits, "-" and "_", 1 to kLongestChatName of them; throws
// BadClusterValue.
std::string checkChatName(std::string_view text);

// Where the chat lives in the engine: one stream per chat, and the one
// subject its lines are published to.
std::string streamOf(const std::string& chat);
std::string subjectOf(const std::string& chat);

// The URLs as one text, for messages: "nats://a:4222, nats://b:4222".
std::string joinedUrls(const std::vector<std::string>& urls);

}  // namespace server::cluster
