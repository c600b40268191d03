#pragma once

// What one receiving client saw of the lines in LineFormat.h: splits the
// bytes it is given into deliveries (by the target's framing, Wire.h) and
// keeps, per sender, which numbers came,
// so that lines lost, duplicated and reordered can be counted afterwards.
// Lines of senders marked unordered (each from a connection of its own,
// with no order among them) are checked for presence and duplicates only.
// Anything that is not one of our lines counts as foreign.
//
// Not thread-safe: one reader feeds it; others read it only under the
// reader's lock or after the reader has ended.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/relay/LineFormat.h"
#include "bench/relay/Wire.h"

namespace bench {

class LineTracker {
 public:
  // Senders with an id from `firstUnordered` up are checked for presence
  // only.
  explicit LineTracker(std::uint32_t firstUnordered = kAllOrdered, Protocol protocol = Protocol::Lines)
      : firstUnordered_(firstUnordered), reader_(protocol) {}
  explicit LineTracker(Protocol protocol) : LineTracker(kAllOrdered, protocol) {}

  static constexpr std::uint32_t kAllOrdered = 0x10000;

  // Keeps the latency of every line from `sender`.
  void timeSender(std::uint32_t sender) { timed_.push_back(sender); }

  void consume(const char* data, std::size_t size, std::int64_t nowNs);
  Protocol protocol() const noexcept { return reader_.protocol(); }
  // PINGs the target sent since the last call: a PONG is owed for each.
  std::uint32_t takePings() noexcept { return reader_.takePings(); }

  // Lines of `sender` numbered below `sent` that never came.
  std::uint64_t missing(std::uint32_t sender, std::uint64_t sent) const;
  // Whether line `seq` of `sender` came.
  bool saw(std::uint32_t sender, std::uint64_t seq) const;
  // How many lines of `sender` numbered below `sent` came.
  std::uint64_t received(std::uint32_t sender, std::uint64_t sent) const;

  std::uint64_t lines() const noexcept { return lines_; }
  std::uint64_t foreign() const noexcept { return foreign_; }
  std::uint64_t duplicated() const noexcept { return duplicated_; }
  std::uint64_t reordered() const noexcept { return reordered_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  std::int64_t lastLineNs() const noexcept { return lastLineNs_; }
  // (sent at, latency) of every line of the timed senders, in ns.
  const std::vector<std::pair<std::int64_t, std::int64_t>>& latencies() const noexcept { return latencies_; }

 private:
  struct Sender {
    std::vector<bool> seen;
    std::uint64_t next = 0;  // one past the highest number seen
  };
  struct Sink;
  void handle(const LineId& id, std::int64_t nowNs);

  std::uint32_t firstUnordered_;
  FrameReader reader_;
  std::vector<std::uint32_t> timed_;
  std::map<std::uint32_t, Sender> senders_;
  std::uint64_t lines_ = 0, foreign_ = 0, duplicated_ = 0, reordered_ = 0, bytes_ = 0;
  std::int64_t lastLineNs_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> latencies_;
};

}  // namespace bench
