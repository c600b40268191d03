#pragma once

// How a sender judges a receiver that keeps it waiting: over every `window`
// of the wait, the receiver has to take at least `minBytes` from the socket
// (or all that is outstanding, when that is less), or the sender gives up on
// it. The relay's flusher judges by it every outbox that holds bytes.

#include <chrono>
#include <cstddef>
#include <deque>

namespace net {

struct WriteProgress {
  std::chrono::milliseconds window;
  std::size_t minBytes;
};

// Bytes handed to a socket that its receiver has not taken yet: for TCP the
// ones not yet acknowledged, which the receiving kernel does only as its
// program reads and makes room. 0 when the socket cannot tell.
std::size_t queuedForPeer(int fd) noexcept;

// A receiver's progress over one wait, sampled at most once a `slice`. It
// has kept up while, over the last window of the wait, it took at least the
// rule's minimum, or everything that was outstanding (queued in the kernel
// or not yet handed to it) when that window began: a receiver that takes
// all there is cannot take more. What it took is what went into the socket
// less what is still queued there; the count is judged over a sliding
// window, so that a burst taken at the start of the wait does not buy a
// stalled reader a second window.
class ReceiverProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSlice{50};

  explicit ReceiverProgress(const WriteProgress& rule) : rule_(rule) {}

  // `handedOver`: bytes given to the socket since the wait began (any
  // constant added is fine); `notHandedOver`: bytes still waiting to be.
  bool keptUp(int fd, std::size_t handedOver, std::size_t notHandedOver, Clock::time_point now = Clock::now());

 private:
  struct Sample {
    Clock::time_point at;
    long long taken;          // by the receiver since the wait began, plus a constant
    std::size_t outstanding;  // queued, plus what is still to hand over
  };
  WriteProgress rule_;
  std::deque<Sample> samples_;  // oldest first, one a slice at most
};

}  // namespace net
