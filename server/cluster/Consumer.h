#pragma once

// Reads the chat's stream from the moment the relay started and hands each
// message, in stream order, to `deliver` (the relay's broadcast), once.
//
// The stream comes through the client library's ordered consumer (an
// ephemeral push consumer with flow control and heartbeats, which the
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
// In the delivering thread, in stream order, each message once:
//   - a message at or below the newest one delivered is dropped: the
//     consumer starts at the stream's newest message, not after it (so that
//     the library, making its consumer again, resumes after a message it
//     has, instead of at the stream's beginning), and the library may hand
//     over a message twice;
//   - a gap in the stream's sequence (dropped here, or by the library) is
//     filled by fetching the missing messages one by one, before the message
//     after it is delivered; a message the stream no longer holds (its age or
//     byte limit took it) is reported as lost;
//   - it notes which of this relay's own messages it delivered, so that the
//     publisher can tell a message stored whose acknowledgement was lost.
//
// Lock: mutex_ guards the queue and the end; held for moments by the
// library's thread, this one and the one that stops it, never while
// delivering, fetching or calling the library, nor with any other lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "net/ThreadSafety.h"
#include "server/cluster/Engine.h"

namespace server::cluster {

struct ConsumerLimits {
  // Messages received and not yet delivered that the consumer holds.
  std::size_t queueBytes = 8 << 20;
  // The engine's heartbeat to an idle consumer; two missed make the library
  // make the consumer again.
  std::chrono::milliseconds heartbeat{1000};
};

class Consumer {
 public:
  using Deliver = std::function<void(std::string_view wire)>;
  using Report = std::function<void(const std::string&)>;

  // Consumes `stream` after its message `after` (its newest when the relay
  // started). `ownPrefix` starts the message ids of this relay's publishes.
  Consumer(Engine& engine, std::string stream, const std::string& subject, std::uint64_t after,
           std::string ownPrefix, Deliver deliver, Report report, const ConsumerLimits& limits = {});
  // finish(), for a little while.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The stream sequence of the newest message delivered (or passed over).
  std::uint64_t lastDelivered() const noexcept { return delivered_.load(); }
  // The highest number of this relay's own messages delivered so far.
  std::uint64_t ownDelivered() const noexcept { return ownDelivered_.load(); }

  // No message is delivered from now on; a fetch under way gives up, and
  // the delivering thread ends.
  void stop() EXCLUDES(mutex_);
  // Unsubscribes and waits, at most `limit`, until the library has returned
  // from its last call; false when it has not (the consumer must then stay).
  bool finish(std::chrono::milliseconds limit) EXCLUDES(mutex_);

 private:
  // A message received and not yet delivered, its stream sequence and size
  // read once, on arrival.
  struct Received {
    nats::Message message;
    std::uint64_t sequence = 0;
    std::size_t size = 0;
  };

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  static void onComplete(void* closure);
  void receive(nats::Message message) EXCLUDES(mutex_);
  void run() EXCLUDES(mutex_);
  Received next(std::uint64_t& fillTo) EXCLUDES(mutex_);
  // These deliver and fetch: never under mutex_.
  void handle(natsMsg* message, std::uint64_t sequence) EXCLUDES(mutex_);
  void fillGap(std::uint64_t before) EXCLUDES(mutex_);
  void deliverOne(natsMsg* message, std::uint64_t sequence) EXCLUDES(mutex_);
  bool stopping() EXCLUDES(mutex_);

  Engine& engine_;
  const std::string stream_;
  const std::string subject_;
  const std::string ownPrefix_;
  const Deliver deliver_;
  const Report report_;
  const std::size_t queueLimit_;
  std::atomic<std::uint64_t> delivered_;  // written by the delivering thread only
  std::atomic<std::uint64_t> ownDelivered_{0};

  net::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Received> queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t droppedUpTo_ GUARDED_BY(mutex_) = 0;  // the newest message not queued
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool complete_ GUARDED_BY(mutex_) = false;  // the library has made its last call

  std::thread thread_;
  nats::Subscription subscription_;
};

}  // namespace server::cluster
