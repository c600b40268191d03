#pragma once

// The lines a relay has read from its clients and not yet had acknowledged
// by the engine (the relay's one outbox towards the engine; a connection's
// outbox, net/Outbox.h, holds what goes the other way), in the order the
// relay read them: bounded, so that an
// engine that is away costs the relay at most kDefaultLimit of memory. A
// connection thread that finds it full waits, and so stops reading: the
// back-pressure then waits in its client's socket, and nothing is dropped.
//
// The publisher takes a message off the front (whole lines, at most a
// message's size), and removes it only once the engine has acknowledged it,
// so that what is in the outbox is exactly what may still be lost. It also
// learns who sent which part of it (each connection is a sender), which the
// message tells every relay, so that each paces what it delivers by the
// original sender (server/Broadcaster.h).
//
// Lock: mutex_, held for moments (an append, a copy of one message), never
// while waiting for the engine nor together with any other lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ThreadSafety.h"

namespace server::cluster {

class EngineOutbox {
 public:
  static constexpr std::size_t kDefaultLimit = 8 << 20;

  // A part of what it holds, in order: `bytes` from the sender `sender`.
  struct Share {
    std::uint64_t sender = 0;
    std::size_t bytes = 0;
    friend bool operator==(const Share&, const Share&) = default;
  };

  explicit EngineOutbox(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Appends whole lines of `sender`; waits while they do not fit (but never
  // when the outbox is empty, so that any batch goes in). False once
  // closed: the lines are not taken.
  bool add(std::string_view wire, std::uint64_t sender = 0) EXCLUDES(mutex_);

  // A copy of the lines at the front, whole lines of at most `most` bytes
  // (at least one line, however long), once there are any; nothing when
  // `wait` passes first, after a wake(), or when closed and empty.
  std::optional<std::string> front(std::size_t most, std::chrono::milliseconds wait) EXCLUDES(mutex_);

  // Who sent the first `bytes` (a message front() gave): a sender's
  // batches one after another count as one share.
  std::vector<Share> sendersOf(std::size_t bytes) EXCLUDES(mutex_);

  // Removes `bytes` from the front: the message front() gave has been
  // acknowledged.
  void remove(std::size_t bytes) EXCLUDES(mutex_);

  // Ends a wait in front() early (the engine's link changed).
  void wake() EXCLUDES(mutex_);

  // Refuses further lines and wakes every thread that waits in add() or
  // front(). What is in it stays, for a last try at sending it.
  void close() EXCLUDES(mutex_);

  std::size_t size() EXCLUDES(mutex_);
  // The lines it holds.
  std::size_t lines() EXCLUDES(mutex_);
  bool closed() EXCLUDES(mutex_);
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t queued() const REQUIRES(mutex_) { return bytes_.size() - begin_; }

  const std::size_t limit_;
  net::Mutex mutex_;
  std::condition_variable arrived_;  // lines added, or closed
  std::condition_variable room_;     // lines removed, or closed
  std::string bytes_ GUARDED_BY(mutex_);
  std::size_t begin_ GUARDED_BY(mutex_) = 0;  // bytes_ before it are gone
  std::deque<Share> shares_ GUARDED_BY(mutex_);  // of the bytes after begin_
  bool closed_ GUARDED_BY(mutex_) = false;
  unsigned long wakes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace server::cluster
