/*
 * Cuts a byte stream, arriving in pieces of whatever size, into LF-ended lines and books each
 * parsed line in its sender's bitmap of sequence numbers. consume carries an unfinished line over
 * to the next call, so pieces must come in stream order; handle then judges whole lines. The
 * queries only read the bitmaps and change nothing.
 */
#include "bench/relay/LineTracker.h"

#include <algorithm>
#include <cstring>

namespace bench {
namespace {

// A number this far beyond the sender's next one is not a line of ours
// that got lost on the way: no sender here sends so many.
constexpr std::uint64_t kLargestJump = 1u << 26;
// Longer than any of our lines: a foreign line, kept no further.
constexpr std::size_t kPartialCap = 4 * kLineBytes;

}  // namespace

void LineTracker::consume(const char* data, std::size_t size, std::int64_t nowNs) {
  bytes_ += size;
  while (size > 0) {
    const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - data) + 1 : size;
    // A line lying whole in this piece is parsed in place; only split lines are copied.
    if (partial_.empty() && !partialTooLong_ && lf) {
      handle({data, take}, nowNs);
    } else {
      const std::size_t room = kPartialCap - std::min(partial_.size(), kPartialCap);
      partial_.append(data, std::min(take, room));
      // With 250 bytes held and 20 more coming, room is 6: six are kept and the flag stays set
      // until the LF, so an overlong line counts as foreign once.
      partialTooLong_ = partialTooLong_ || take > room;
      if (lf) {
        if (partialTooLong_) {
          ++foreign_;
        } else {
          handle(partial_, nowNs);
        }
        partial_.clear();
        partialTooLong_ = false;
      }
    }
    data += take;
    size -= take;
  }
}

void LineTracker::handle(std::string_view line, std::int64_t nowNs) {
  const auto id = parseLine(line);
  if (!id) {
    ++foreign_;
    return;
  }
  Sender& sender = senders_[id->sender];
  // Must precede the resize, as it bounds the memory a garbled number can claim.
  if (id->seq >= sender.next + kLargestJump) {
    ++foreign_;
    return;
  }
  if (id->seq >= sender.seen.size()) sender.seen.resize(std::max<std::size_t>(id->seq + 1, sender.seen.size() * 2));
  ++lines_;
  lastLineNs_ = nowNs;
  // A duplicate is already in lines_ but adds no latency and no reordering.
  if (sender.seen[id->seq]) {
    ++duplicated_;
    return;
  }
  sender.seen[id->seq] = true;
  // After 0, 1, 3 next is 4, so a late 2 counts here; the gap itself does not.
  if (id->sender < firstUnordered_ && id->seq < sender.next) ++reordered_;
  sender.next = std::max<std::uint64_t>(sender.next, std::uint64_t{id->seq} + 1);
  if (std::find(timed_.begin(), timed_.end(), id->sender) != timed_.end())
    latencies_.emplace_back(id->sentNs, nowNs - id->sentNs);
}

std::uint64_t LineTracker::received(std::uint32_t sender, std::uint64_t sent) const {
  const auto it = senders_.find(sender);
  if (it == senders_.end()) return 0;
  const auto& seen = it->second.seen;
  const auto end = seen.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(sent, seen.size()));
  return static_cast<std::uint64_t>(std::count(seen.begin(), end, true));
}

bool LineTracker::saw(std::uint32_t sender, std::uint64_t seq) const {
  const auto it = senders_.find(sender);
  return it != senders_.end() && seq < it->second.seen.size() && it->second.seen[seq];
}

std::uint64_t LineTracker::missing(std::uint32_t sender, std::uint64_t sent) const {
  return sent - received(sender, sent);
}

}  // namespace bench
