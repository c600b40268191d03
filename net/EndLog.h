#pragma once

// Why a connection ended, and the relay's lines for its admin about the
// ones it ended itself. A client that closes or resets ends its own
// connection: nothing is said. A connection the relay drops gets one line
// naming its address and port, why, and how many bytes it was never handed
// ("dropped 10.0.0.7:51234: no progress for 2 s; 65536 bytes unsent"); a
// host over its cap gets one line as its refusals start ("64 connections
// from 10.0.0.7 already; refusing more"). Either comes at most once a
// minute per host and reason: the ones in between are counted, and told
// with the next such line or at the relay's end (flush()). A shutdown says
// once how many connections it closes, not one line each.
//
// Lock: its own, held for moments and never with another; the lines go to
// the sink after it is let go.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/PeerAddress.h"
#include "net/Report.h"
#include "net/ThreadSafety.h"

namespace net {

enum class EndReason {
  ClosedByClient,  // its orderly close
  Reset,           // by the client, or its host
  Overlong,        // it sent a line over the limit
  NoProgress,      // it took too little of what it was sent (WriteProgress)
  Behind,          // it fell too far behind the whole chat (kMostBehind, kLongestBehind)
  Vanished,        // its host stopped answering (keep-alive, user time-out)
  NoMemory,        // the relay had none for what it was sent
  OverCap,         // refused: its host had its most connections already
  Shutdown,        // the relay's end
  Failed,          // an error nobody expected, told where it happened
};

// The reasons of a drop that gets its line here: the relay's own verdicts.
bool toldWhenDropped(EndReason reason) noexcept;

class EndLog {
 public:
  using Clock = std::chrono::steady_clock;
  // The least time between two lines for one host and reason.
  static constexpr std::chrono::seconds kQuietTime{60};

  explicit EndLog(Report report) : report_(std::move(report)) {}

  const Report& report() const noexcept { return report_; }

  // A connection the relay dropped for `reason` (toldWhenDropped), with
  // `unsent` bytes its client never got.
  void dropped(const PeerAddress& peer, EndReason reason, std::size_t unsent, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);

  // A connection refused over a cap of `limit`; `first` when it starts a
  // stretch of refusals for its host (the others are only counted).
  void refused(const PeerAddress& peer, std::size_t limit, bool first, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);

  // The shutdown closes `connections` at once.
  void shuttingDown(std::size_t connections) const;

  // Tells what was counted and not yet told, one line per host and reason:
  // the relay's end.
  void flush() EXCLUDES(mutex_);

 private:
  struct Key {
    PeerHost host;
    EndReason reason;
    friend auto operator<=>(const Key&, const Key&) = default;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Since the last line for a host and reason.
  struct Untold {
    std::optional<Clock::time_point> told;
    std::size_t count = 0;
    std::size_t unsent = 0;
    std::size_t limit = 0;  // OverCap
  };

  // The line `headline` with what was counted since the last one, when it
  // may be told now; else it is counted.
  std::optional<std::string> note(const Key& key, std::string headline, bool tellable, std::size_t unsent,
                                  std::size_t limit, Clock::time_point now) REQUIRES(mutex_);
  // Forgets the hosts and reasons quiet for kQuietTime, telling what they
  // counted: the record stays as large as the last minute's drops.
  void prune(Clock::time_point now, std::vector<std::string>& lines) REQUIRES(mutex_);
  void tellAll(const std::vector<std::string>& lines) const;

  const Report report_;
  Mutex mutex_;
  std::map<Key, Untold> untold_ GUARDED_BY(mutex_);
  std::size_t pruneAt_ GUARDED_BY(mutex_) = kPruneAbove;
  static constexpr std::size_t kPruneAbove = 1024;
};

}  // namespace net
