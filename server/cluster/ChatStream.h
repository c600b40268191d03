#pragma once

// The chat's stream in the engine: one per chat, holding the lines
// published to the chat's one subject, in one order. It is a transport, not
// a record: lines older than an hour go, and the oldest go first when it
// holds more than its byte limit. Its copies: three when the engine has
// three nodes or more (any one may be lost), else one.
//
// A relay creates it when it is missing. One that exists is used as it is
// (another relay, or its administrator, made it); when its settings differ
// from these, the relay says so in one line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/cluster/Engine.h"

namespace server::cluster {

struct StreamPlan {
  std::string name;
  std::string subject;
  std::chrono::seconds maxAge{3600};
  std::int64_t maxBytes = std::int64_t{256} << 20;
  std::int64_t replicas = 1;
  // How long the engine remembers a message id, so that a publish tried
  // again within it is stored once.
  std::chrono::seconds duplicates{120};
};

// The header of a relay's message that tells who sent which part of it:
// "S:N S:N ...", N bytes from the relay's sender S (one of its
// connections), in order.
inline constexpr std::string_view kSendersHeader = "Lanchat-Senders";

// What a relay needs to know of the stream it uses.
struct StreamState {
  std::uint64_t lastSequence = 0;      // of the newest message, 0 when none ever came
  std::chrono::nanoseconds duplicates{0};  // the stream's own window
};

// What one look at the stream found.
struct StreamLook {
  enum class Answer {
    Holds,    // the stream is there; its newest sequence is lastSequence
    Missing,  // the engine answers, without the stream (it lost its store)
    Silent,   // no answer: no leader, no node, or a node that serves nothing
  };
  Answer answer = Answer::Silent;
  std::uint64_t firstSequence = 0;  // of the oldest message it still holds
  std::uint64_t lastSequence = 0;
  // The node that answered for the stream (its leader) hears from most of
  // its copies: false for a leader cut off from them that has not noticed
  // yet, whose answer is stale and which stores nothing.
  bool led = false;
};

// The plan for `chat` on an engine of `nodes` nodes.
StreamPlan planFor(const std::string& chat, std::size_t nodes);

// Finds or creates the stream; tries again until `deadline` while
// JetStream does not answer. Throws EngineUnavailable, or StartCancelled.
StreamState readyStream(Engine& engine, const StreamPlan& plan, std::chrono::steady_clock::time_point deadline,
                        const std::function<void(const std::string&)>& report,
                        const StopRequest& stop = StopRequest::never());

// The stream as the node of `link` sees it now.
StreamLook lookAt(const Engine::Link& link, const std::string& stream);

// A stream the engine lost, made again as planned: Made when this relay
// made it, Found when another relay had just done so, Failed when the
// engine did not answer.
enum class Remade { Made, Found, Failed };
Remade remakeStream(const Engine::Link& link, const StreamPlan& plan);

// Whether the stream still holds message `sequence` with the id `id` (the
// same stream as before), holds none or another there (a stream made anew),
// or did not answer.
enum class Holding { Same, Other, Unknown };
Holding holdsAt(const Engine::Link& link, const std::string& stream, std::uint64_t sequence, const std::string& id);

}  // namespace server::cluster
