/*
 * Keeps a bitmap of seen line numbers per sender, fed by consume() through the frame reader and
 * Sink into handle(). Loss is not counted on arrival: the queries derive it from the bitmaps and
 * the caller's count of lines sent.
 */
#include "bench/relay/LineTracker.h"

#include <algorithm>

namespace bench {
namespace {

// A number this far beyond the sender's next one is not a line of ours
// that got lost on the way: no sender here sends so many.
constexpr std::uint64_t kLargestJump = 1u << 26;

}  // namespace

struct LineTracker::Sink {
  LineTracker& tracker;
  std::int64_t nowNs;
  void line(const LineId& id) { tracker.handle(id, nowNs); }
  void foreign() { ++tracker.foreign_; }
};

void LineTracker::consume(const char* data, std::size_t size, std::int64_t nowNs) {
  bytes_ += size;
  Sink sink{*this, nowNs};
  reader_.consume(data, size, sink);
}

void LineTracker::handle(const LineId& id, std::int64_t nowNs) {
  Sender& sender = senders_[id.sender];
  // Bounds the bitmap's growth: with next at 0, number 67108863 is taken and 67108864 is foreign.
  if (id.seq >= sender.next + kLargestJump) {
    ++foreign_;
    return;
  }
  if (id.seq >= sender.seen.size()) sender.seen.resize(std::max<std::size_t>(id.seq + 1, sender.seen.size() * 2));
  ++lines_;
  lastLineNs_ = nowNs;
  // A repeat stays in lines_ but adds no latency or reordering.
  if (sender.seen[id.seq]) {
    ++duplicated_;
    return;
  }
  sender.seen[id.seq] = true;
  // Must precede the update of next: of arrivals 0, 2, 1 only the 1 counts, being below 3.
  if (id.sender < firstUnordered_ && id.seq < sender.next) ++reordered_;
  sender.next = std::max<std::uint64_t>(sender.next, std::uint64_t{id.seq} + 1);
  if (std::find(timed_.begin(), timed_.end(), id.sender) != timed_.end())
    latencies_.emplace_back(id.sentNs, nowNs - id.sentNs);
}

std::uint64_t LineTracker::received(std::uint32_t sender, std::uint64_t sent) const {
  const auto it = senders_.find(sender);
  if (it == senders_.end()) return 0;
  const auto& seen = it->second.seen;
  // Numbers past the bitmap's end never came, so clamping loses none.
  const auto end = seen.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(sent, seen.size()));
  return static_cast<std::uint64_t>(std::count(seen.begin(), end, true));
}

bool LineTracker::saw(std::uint32_t sender, std::uint64_t seq) const {
  const auto it = senders_.find(sender);
  return it != senders_.end() && seq < it->second.seen.size() && it->second.seen[seq];
}

std::uint64_t LineTracker::missing(std::uint32_t sender, std::uint64_t sent) const {
  // Cannot wrap, as received() is at most `sent`.
  return sent - received(sender, sent);
}

}  // namespace bench
