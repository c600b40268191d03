#pragma once

// Which engine a relay shares its chat through, and which chat: what
// `--cluster URL[,URL...]` and `--chat NAME` say. Relays on one engine with
// one chat name share one chat; other names are other chats on the same
// engine. Plain text work: nothing is looked up or connected here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/ThreadSafety.h"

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
