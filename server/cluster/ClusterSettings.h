#pragma once

// Which engine a relay shares its chat through, and which chat: what
// `--cluster URL[,URL...]` and `--chat NAME` say, and how the relay reaches
// the engine (`--cluster-auth FILE`, `--cluster-ca FILE`). Relays on one
// engine with one chat name share one chat; other names are other chats on
// the same engine. Plain text work: nothing is looked up or connected here;
// the one failure of the engine that a relay's process needs to know, too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/Address.h"
#include "net/ThreadSafety.h"
#include "server/cluster/EngineCredentials.h"

namespace server::cluster {

inline constexpr std::string_view kDefaultChat = "lanchat";
// The engine's own port, for a URL that names none.
inline constexpr std::uint16_t kEnginePort = 4222;
inline constexpr std::size_t kLongestChatName = 64;

struct ClusterSettings {
  ClusterSettings() = default;
  explicit ClusterSettings(std::vector<std::string> nodes, std::string chatName = std::string(kDefaultChat))
      : urls(std::move(nodes)), chat(std::move(chatName)) {}

  std::vector<std::string> urls;  // "nats://HOST:PORT" or "tls://HOST:PORT", in the order given
  std::string chat{kDefaultChat};
  EngineCredentials credentials;  // none: the engine admits the relay as it is
  std::string caFile;             // with tls://: the CA to trust; empty: the system's

  friend bool operator==(const ClusterSettings&, const ClusterSettings&) = default;
};

// The engine could not be reached, or its chat's stream not readied, in the
// time a relay waits at start, or it refused the relay (its credentials, or
// the TLS check either way); what() is one line for the user. Here, with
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

// The stop a relay's process is asked for (SIGINT, SIGTERM). A relay with a
// chat joins the chat's engine before it listens, and waits for it up to
// 10 s; a stop asked meanwhile calls that start off at once
// (StartCancelled) instead of waiting it out. Lock: mutex_, for moments,
// alone.
class StopRequest {
 public:
  // One that is never asked.
  static const StopRequest& never();

  // Any thread; a start gives up at its next step.
  void request() EXCLUDES(mutex_);
  // Until request().
  void wait() const EXCLUDES(mutex_);
  // Throws StartCancelled once requested.
  void throwIfRequested() const EXCLUDES(mutex_);
  // Sleeps `length`, cut short by request(); then throwIfRequested().
  void pause(std::chrono::milliseconds length) const EXCLUDES(mutex_);

 private:
  mutable net::Mutex mutex_;
  mutable std::condition_variable requested_;
  bool request_ GUARDED_BY(mutex_) = false;
};

class StartCancelled : public std::runtime_error {
 public:
  StartCancelled() : std::runtime_error("asked to end while joining the chat's engine") {}
};

// "nats://HOST[:PORT],nats://HOST[:PORT],...": each one a node of the
// engine (a host name, an IPv4 address or a bracketed IPv6 address, and a
// port from 1 to 65535). All of them "tls://" instead makes TLS a must,
// the engine's certificate checked against its host name; a list that
// mixes the two is refused. Returns them as the engine's client library
// takes them; throws BadClusterValue.
std::vector<std::string> parseEngineUrls(std::string_view text);

// Whether the URLs (as parseEngineUrls returns them) ask for TLS.
bool usesTls(const std::vector<std::string>& urls);

// The host and port of one of those URLs.
net::Endpoint endpointOfUrl(std::string_view url);

// Whether `text` holds a byte below 0x20 or DEL: such a value is refused
// before any message could show it.
bool holdsControlByte(std::string_view text);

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
