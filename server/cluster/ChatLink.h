#pragma once

// One chat across relays: what a relay started with --cluster uses instead
// of broadcasting its clients' lines itself. publish() puts a client's
// lines into the relay's outbox, from where the publisher sends them to the
// chat's stream in the engine; the consumer reads that stream and hands
// every message, in the stream's order, to `deliver` (the relay's
// broadcast). Every relay of the chat does the same, so every client of
// every relay sees one order, and a sender sees its own lines when they
// come back through the stream, like everybody else's.
//
// Threads, beside the relay's (docs/threads-and-locks.md):
//   - connection threads call publish(): a moment under the outbox's lock,
//     or a wait while it is full;
//   - the publisher's own thread sends, holding no lock;
//   - the client library's delivery thread moves each message into the
//     consumer's queue (a moment under its lock); the consumer's own thread
//     calls `deliver`, holding none of our locks, for as long as the
//     broadcast takes;
//   - the library's other threads call hooks that only wake the publisher;
//   - the watch's own thread looks at the stream once a second and mends
//     what the library cannot see (StreamWatch.h).
// No lock of the cluster code is ever held together with another lock, nor
// while the engine is waited for.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/cluster/ChatStream.h"
#include "server/cluster/ClusterSettings.h"
#include "server/cluster/Consumer.h"
#include "server/cluster/Engine.h"
#include "server/cluster/EngineOutbox.h"
#include "server/cluster/Publisher.h"
#include "server/cluster/StreamWatch.h"
#include "server/cluster/Witness.h"

namespace server::cluster {

// What tests may change; the relay uses the defaults.
struct ChatTuning {
  std::chrono::milliseconds startWait{10000};  // for a node, and the stream, at start
  std::size_t outboxLimit = EngineOutbox::kDefaultLimit;
  ConsumerLimits consumer;
  std::chrono::milliseconds drain{1000};  // at the end, for what the outbox still holds
  int acksToLose = 0;                     // see Publisher::Where
};

class ChatLink {
 public:
  using Deliver = Consumer::Deliver;
  using Report = std::function<void(const std::string&)>;

  // Connects to the engine, readies the chat's stream and starts reading it
  // from its newest message on. Throws EngineUnavailable (one line, naming
  // the URLs) when that cannot be done within tuning.startWait, and
  // StartCancelled as soon as `stop` is requested.
  ChatLink(const ClusterSettings& settings, Deliver deliver, Report report, const ChatTuning& tuning = {},
           const StopRequest& stop = StopRequest::never());
  ~ChatLink();
  ChatLink(const ChatLink&) = delete;
  ChatLink& operator=(const ChatLink&) = delete;

  // Queues one client's batch of whole lines for the stream, in order
  // behind everything queued before; waits while the outbox is full. After
  // stopTakingLines() the lines are not taken. The calling thread (a
  // connection's own) is the lines' sender.
  void publish(std::string_view wire);

  // The relay is ending: no more lines are taken, and a thread waiting in
  // publish() returns at once.
  void stopTakingLines() { outbox_.close(); }

  // The orderly end: what the outbox holds goes out for at most
  // tuning.drain, then nothing is delivered any more and the connection
  // closes. Bounded. Returns the number of lines the engine did not take
  // (lost, and said so in one line); a second call does nothing and
  // returns 0.
  std::size_t close();

  // Whether the engine is reached right now (its connection up, not
  // reconnecting). Any thread, until close().
  bool engineLinked() const { return engine_->linked(); }

  // The chat's stream, as planned at start (for tests and the benchmark).
  const StreamPlan& stream() const noexcept { return plan_; }

 private:
  const ChatTuning tuning_;
  const Report report_;
  EngineOutbox outbox_;
  std::unique_ptr<Engine> engine_;
  StreamPlan plan_;
  std::unique_ptr<Witness> witness_;
  std::unique_ptr<Consumer> consumer_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<StreamWatch> watch_;
  bool closed_ = false;
};

}  // namespace server::cluster
