#pragma once

// Socket options both ends of a chat connection set: lines go out at once,
// and a peer whose host vanished (a laptop leaving the Wi-Fi, a pulled
// cable) is noticed within kDeadPeerRule's user time-out, whether the
// connection is idle or has bytes waiting for an acknowledgement.

#include <chrono>

namespace net {

// How a connection finds out that its peer is gone without a word: after
// `idle` without traffic the kernel sends a keep-alive probe every
// `interval`; and once anything sent (data or probe) has gone
// unacknowledged for `userTimeout`, the connection ends with ETIMEDOUT
// (10060, "Connection timed out."), which the next read or write reports.
struct DeadPeerRule {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int probes;  // unanswered probes that end the connection, if the user time-out has not
  std::chrono::milliseconds userTimeout;
};

// A vanished peer is let go within 35 s, idle or busy: the first probe goes
// after 15 s of silence, and 35 s without an acknowledgement end it.
inline constexpr DeadPeerRule kDeadPeerRule{std::chrono::seconds(15), std::chrono::seconds(5), 4,
                                            std::chrono::milliseconds(35000)};

// Every write is already a whole batch of lines: TCP_NODELAY sends it at
// once instead of holding it until the previous one is acknowledged.
void sendAtOnce(int fd) noexcept;

// At most `bytes` not yet sent held in the kernel (TCP_NOTSENT_LOWAT): a
// sender that does not wait keeps the rest itself, where it can still
// decide what goes next. Best effort.
void limitUnsent(int fd, int bytes) noexcept;

// Keep-alive and the user time-out by `rule`. Best effort: a socket that
// refuses an option still works, only without that check.
void detectDeadPeer(int fd, const DeadPeerRule& rule = kDeadPeerRule) noexcept;

}  // namespace net
