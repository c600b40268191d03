#pragma once

// At most so many connections from one host at a time, so that no one host
// can take every slot (and thread) of the relay. The listener asks before
// it makes anything for a connection, and a connection's end gives its
// place back. A stretch of refusals for a host starts with its first
// refusal and ends once it holds fewer than the cap again.
//
// Lock: its own, held for moments and never with another.

#include <cstddef>
#include <map>

#include "net/PeerAddress.h"
#include "net/ThreadSafety.h"

namespace net {

class AddressCap {
 public:
  enum class Admitted { Yes, FirstRefusal, Refused };

  // 0: no cap, nothing counted.
  explicit AddressCap(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const noexcept { return limit_; }

  // Counts one more connection of `host`, unless it has `limit` already:
  // then the first refusal of a stretch, or a later one. Refused too when
  // there is no memory to count a new host.
  Admitted admit(const PeerHost& host) EXCLUDES(mutex_);

  // A connection that admit() let in has ended.
  void release(const PeerHost& host) EXCLUDES(mutex_);

 private:
  struct Held {
    std::size_t connections = 0;
    bool refusing = false;  // within a stretch of refusals
  };

  const std::size_t limit_;
  Mutex mutex_;
  std::map<PeerHost, Held> hosts_ GUARDED_BY(mutex_);  // hosts with a connection or a stretch
};

}  // namespace net
