#pragma once

// What the relay's consumer has passed on, as the publisher needs to know
// it: the stream sequence of the newest message delivered, and the newest
// of this relay's own messages among them. The publisher waits on it (its
// lines must not run far ahead of its own broadcast; a message whose
// acknowledgement was lost is recognised when it comes back), and the
// consumer signals it each time its counters advance.
//
// Own messages are known by their ids, which nobody else can make: each is
// the relay's prefix, the message's number and a random token drawn for
// that message alone. Anyone who reads the stream learns the ids of stored
// messages, never the id of one not yet sent; so a message that someone
// else published under this relay's prefix is just another line of the
// chat, never taken for one of the relay's own.
//
// Lock: mutex_, held for moments by the consumer's and the publisher's
// threads, never with another lock. The counters are atomics besides, read
// without it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "net/ThreadSafety.h"

namespace server::cluster {

class Witness {
 public:
  // The consumer starts after stream message `after`. The relay's prefix is
  // made anew at each start, so that no two relays, and no two runs of one,
  // share an id.
  explicit Witness(std::uint64_t after);

  // The publisher's side.
  // The id of own message `number` (1, 2, 3...: each asked for once, in
  // order, before the message is first sent).
  std::string idFor(std::uint64_t number) EXCLUDES(mutex_);
  // Own message `number` was acknowledged by the engine.
  void acknowledged(std::uint64_t number) EXCLUDES(mutex_);
  // Waits until `done` holds or `deadline` passes; true when `done` holds.
  // `done` is looked at under the lock, each time a counter advances and
  // at wake().
  template <class Done>
  bool waitUntil(Done done, std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // Has every wait look at its `done` again (what it waits for may have
  // changed elsewhere: the publisher is stopping).
  void wake() EXCLUDES(mutex_);

  // The consumer's side: stream message `sequence`, whose id is `id`
  // (empty when it has none), was delivered or passed over.
  void delivered(std::uint64_t sequence, std::string_view id) EXCLUDES(mutex_);
  // The stream was made anew (the engine lost it): it is read from
  // `sequence` on, and every own message acknowledged so far counts as
  // passed, since the stream that held it is gone.
  void restarted(std::uint64_t sequence) EXCLUDES(mutex_);

  // The newest message delivered that had an id (nothing yet: sequence 0):
  // what tells this stream from one made anew.
  struct Mark {
    std::uint64_t sequence = 0;
    std::string id;
  };
  Mark lastMark() const EXCLUDES(mutex_);

  std::uint64_t lastDelivered() const noexcept { return lastDelivered_.load(); }
  std::uint64_t ownDelivered() const noexcept { return ownDelivered_.load(); }

 private:
  struct Issued {
    std::uint64_t number;
    std::string id;
  };

  const std::string prefix_;
  std::atomic<std::uint64_t> lastDelivered_;
  std::atomic<std::uint64_t> ownDelivered_{0};

  mutable net::Mutex mutex_;
  std::condition_variable changed_;
  Mark mark_ GUARDED_BY(mutex_);
  std::deque<Issued> issued_ GUARDED_BY(mutex_);  // own ids not yet seen come back, oldest first
  std::uint64_t acknowledged_ GUARDED_BY(mutex_) = 0;
};

template <class Done>
bool Witness::waitUntil(Done done, std::chrono::steady_clock::time_point deadline) {
  net::MutexLock lock(mutex_);
  while (!done())
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
  return done();
}

}  // namespace server::cluster
