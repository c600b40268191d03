#pragma once

// Reads the chat's stream from the moment the relay started and hands each
// message, in stream order, to `deliver` (the relay's broadcast), once.
//
// The stream comes through a feed: the client library's ordered consumer
// (an ephemeral push consumer with flow control and heartbeats, which the
// library makes again, after the last message it received, when the
// engine lost it: a node died, or the whole engine was away). The library
// calls onMessage() on a delivery thread of its own, which must never wait
// for the relay: if it falls behind, the library drops what goes beyond its
// pending limits, and then its flow control stalls the consumer for good.
// So onMessage() only moves the message into a bounded queue, and this
// consumer's own thread delivers from there, for as long as the broadcast
// takes (it may wait for slow readers, or pace a flood). What does not fit
// into the queue is dropped there, and fetched from the stream when its
// turn comes.
//
// A feed can fall silent for good where the library does not see it (an
// old consumer left on a node that died, a node cut off from the others):
// the relay's watch (StreamWatch.h) then makes a new feed, after the newest
// message delivered (resubscribe()), or from the beginning of a stream the
// engine made anew (restart()). The old feed ends; what both handed over
// is delivered once, in order.
//
// In the delivering thread, in stream order, each message once:
//   - a message at or below the newest one delivered is dropped: a feed
//     starts at that message, not after it (so that the library, making
//     its consumer again, resumes after a message it has, instead of at the
//     stream's beginning), and the library may hand over a message twice;
//   - a gap in the stream's sequence (dropped here, or by the library) is
//     filled by fetching the missing messages one by one, before the message
//     after it is delivered; a message the stream no longer holds (its age or
//     byte limit took it) is reported as lost;
//   - a message goes to the relay's clients by the rules their own lines
//     obey (server/RelayedLines.h): a message with a line over the limit is
//     dropped whole, with one line on stderr for a stretch of them; the
//     delivery names who sent which part of it (a relay's message says so,
//     kSendersHeader), so that the relay paces it by the original senders;
//   - the witness learns of it (Witness.h: which of this relay's own
//     messages came back).
//
// Locks: mutex_ guards the queue and the end; held for moments by the
// library's thread, this one and the ones that stop it or make a feed,
// never while delivering, fetching or calling the library, nor with any
// other lock. A feed's own lock only guards its end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/ThreadSafety.h"
#include "server/cluster/Engine.h"
#include "server/cluster/Witness.h"

namespace server::cluster {

// A part of a delivery: `bytes` of it, in order, came from the sender
// `name` (one relay's client, named across the chat: the relay's id prefix
// and its own number; the message's id prefix alone, or nothing, for one
// that named no sender).
struct Sender {
  std::string name;
  std::size_t bytes = 0;
};

struct ConsumerLimits {
  // Messages received and not yet delivered that the consumer holds.
  std::size_t queueBytes = 8 << 20;
  // The engine's heartbeat to an idle consumer; two missed make the library
  // make the consumer again.
  std::chrono::milliseconds heartbeat{1000};
};

class Consumer {
 public:
  using Deliver = std::function<void(std::string_view wire, const std::vector<Sender>& senders)>;
  using Report = std::function<void(const std::string&)>;

  // Consumes `stream` after the witness's newest message delivered (the
  // stream's newest when the relay started). Throws EngineUnavailable when
  // the engine does not answer.
  Consumer(Engine& engine, std::string stream, const std::string& subject, Witness& witness, Deliver deliver,
           Report report, const ConsumerLimits& limits = {});
  // finish(), for a little while.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The stream sequence of the newest message delivered (or passed over).
  std::uint64_t lastDelivered() const noexcept { return witness_.lastDelivered(); }
  // The newest stream sequence the feed has handed over (delivered, queued
  // or dropped from the queue): it stays behind the stream only while the
  // feed is silent.
  std::uint64_t received() EXCLUDES(mutex_);

  // These two make a new feed on the engine's link now, and end the old
  // one; they throw EngineUnavailable (the old feed then stays) when the
  // engine does not answer. One caller at a time: the watch.
  // After the newest message delivered.
  void resubscribe() EXCLUDES(mutex_);
  // From the beginning of a stream made anew (its sequence starts again).
  void restart() EXCLUDES(mutex_);

  // No message is delivered from now on; a fetch under way gives up, and
  // the delivering thread ends.
  void stop() EXCLUDES(mutex_);
  // Ends the feed and waits, at most `limit`, until the library has
  // returned from its last call; false when it has not (the consumer must
  // then stay).
  bool finish(std::chrono::milliseconds limit) EXCLUDES(mutex_);

 private:
  // A message received and not yet delivered, its stream sequence and size
  // read once, on arrival.
  struct Received {
    nats::Message message;
    std::uint64_t sequence = 0;
    std::size_t size = 0;
  };
  // One subscription of the library, on the link it was made on.
  class Feed;

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  std::unique_ptr<Feed> subscribe(std::uint64_t after);
  // Ends `feed`: true once the library has said its last word on it.
  static bool retire(std::unique_ptr<Feed> feed, std::chrono::milliseconds limit);
  void receive(nats::Message message) EXCLUDES(mutex_);
  void run() EXCLUDES(mutex_);
  Received next(std::uint64_t& fillTo, bool& restarted) EXCLUDES(mutex_);
  // These deliver and fetch: never under mutex_.
  void handle(natsMsg* message, std::uint64_t sequence) EXCLUDES(mutex_);
  void fillGap(std::uint64_t before) EXCLUDES(mutex_);
  void deliverOne(natsMsg* message, std::uint64_t sequence) EXCLUDES(mutex_);
  void passOver(natsMsg* message, std::uint64_t sequence);
  void takeRestart() EXCLUDES(mutex_);
  // Stopped, or a restart waits: the message at hand is not delivered.
  bool interrupted() EXCLUDES(mutex_);

  Engine& engine_;
  const std::string stream_;
  const std::string subject_;
  Witness& witness_;  // its lastDelivered() is this thread's to move
  const Deliver deliver_;
  const Report report_;
  const ConsumerLimits limits_;
  std::optional<std::uint64_t> overlongFrom_;  // the delivering thread's: a stretch of dropped messages

  net::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Received> queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t droppedUpTo_ GUARDED_BY(mutex_) = 0;   // the newest message not queued
  std::uint64_t receivedUpTo_ GUARDED_BY(mutex_) = 0;  // the newest message handed over
  bool restartPending_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::thread thread_;
  std::unique_ptr<Feed> feed_;  // the watch's, then finish()'s
};

}  // namespace server::cluster
