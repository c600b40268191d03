#pragma once

// How a sender judges a receiver that keeps it waiting: the receiver has to
// take at least `minBytes` in every `window` of the wait, on average (or all
// that is outstanding, when that is less), or the sender gives up on it. The
// relay's flusher judges by it every outbox that holds bytes.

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

// A receiver's progress while bytes wait for it, sampled at most once a
// tenth of a window. What it took is what its kernel acknowledged: what
// went into the socket less what is still queued there. That moves in
// steps, not with each read: a receive buffer that is full opens again only
// once the program has read a good part of it (a sixteenth of the buffer,
// at least a segment: 64 KB on loopback), so a reader taking 64 KiB a
// second may be seen to take nothing for two or three seconds, then a few
// hundred KB at once. The rule's rate is therefore judged over the last
// kWindowsJudged windows of the wait (over the whole wait while it is
// shorter, and never less than one window): a receiver that takes nothing
// at all is dropped after one window, one that took a burst and stopped
// after at most kWindowsJudged. A receiver that takes all there is cannot
// take more: the rule never asks more than was outstanding when the judged
// stretch began. The samples outlive a moment with nothing held (the
// flusher hands over a reader's backlog whenever its window opens), and
// start over after a horizon without any.
class ReceiverProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSlice{50};
  static constexpr int kWindowsJudged = 4;

  explicit ReceiverProgress(const WriteProgress& rule);

  // `handedOver`: bytes given to the socket ever (any constant added is
  // fine); `notHandedOver`: bytes still waiting to be.
  bool keptUp(int fd, std::size_t handedOver, std::size_t notHandedOver, Clock::time_point now = Clock::now());

 private:
  struct Sample {
    Clock::time_point at;
    long long taken;          // by the receiver ever, plus a constant
    std::size_t outstanding;  // queued, plus what is still to hand over
  };
  // What the rule asks of the stretch from `start` to `now`.
  long long required(const Sample& start, Clock::time_point now) const;

  WriteProgress rule_;
  Clock::duration sampleEvery_;
  Clock::duration horizon_;     // kWindowsJudged windows
  std::deque<Sample> samples_;  // oldest first, one a sampleEvery_ at most
};

}  // namespace net
