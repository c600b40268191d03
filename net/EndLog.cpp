/*
 * Turns dropped and refused connections into report lines without letting one busy host fill the
 * report. note() keeps an entry per host and reason: a tellable event gets its own line unless one
 * was told within kQuietTime, and everything else is added to the entry's counts. Those counts
 * come out later, as the tail of the next headline or as a line of their own from prune() or
 * flush(). Lines are gathered under mutex_ and told after it is released, so a slow report holds
 * up no other caller.
 */
#include "net/EndLog.h"

#include <new>

#include "net/TcpConnection.h"
#include "protocol/Protocol.h"

namespace net {
namespace {

std::string reasonText(EndReason reason) {
  switch (reason) {
    case EndReason::Overlong:
      return "a line longer than " + std::to_string(protocol::kMaxLineLength) + " bytes";
    case EndReason::NoProgress:
      // The division drops the remainder: 2500 ms would read as 2 s.
      return "no progress for " + std::to_string(kWriteTimeout.count() / 1000) + " s";
    case EndReason::Behind:
      return "more than " + std::to_string(kMostBehind / 1024) + " KiB behind the chat for " +
             std::to_string(kLongestBehind.count()) + " ms";
    case EndReason::Vanished:
      return "vanished (its host stopped answering)";
    case EndReason::NoMemory:
      return "no memory for what it was sent";
    default:
      return "ended";
  }
}

std::string bytesUnsent(std::size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte unsent" : " bytes unsent");
}

std::string connections(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// What was counted since the last line, as the next line's tail.
std::string foldedTail(const PeerHost& host, EndReason reason, std::size_t count, std::size_t unsent) {
  if (count == 0) return {};
  if (reason == EndReason::OverCap) return " (and refused " + std::to_string(count) + " more since the last line)";
  return " (and " + std::to_string(count) + " more from " + host.text() + " since the last line, " +
         bytesUnsent(unsent) + ")";
}

// What was counted and will not be told with a next line.
std::string foldedLine(const PeerHost& host, EndReason reason, std::size_t count, std::size_t unsent,
                       std::size_t limit) {
  if (reason == EndReason::OverCap)
    return "refused " + std::to_string(count) + " more " + (count == 1 ? "connection" : "connections") + " from " +
           host.text() + " since the last line (" + std::to_string(limit) + " at a time)";
  return "dropped " + std::to_string(count) + " more from " + host.text() + " since the last line: " +
         reasonText(reason) + "; " + bytesUnsent(unsent);
}

}  // namespace

// These are the reasons that reasonText() words one by one; one added here alone would be told as
// "ended".
bool toldWhenDropped(EndReason reason) noexcept {
  return reason == EndReason::Overlong || reason == EndReason::NoProgress || reason == EndReason::Behind ||
         reason == EndReason::Vanished || reason == EndReason::NoMemory;
}

void EndLog::dropped(const PeerAddress& peer, EndReason reason, std::size_t unsent, Clock::time_point now) {
  // Declared outside the try, so that a headline already gathered is still told when prune() runs
  // out of memory.
  std::vector<std::string> lines;
  try {
    std::string headline = "dropped " + peer.text() + ": " + reasonText(reason) + "; " + bytesUnsent(unsent);
    MutexLock lock(mutex_);
    if (auto line = note({peer.host, reason}, std::move(headline), true, unsent, 0, now)) lines.push_back(*line);
    prune(now, lines);
  } catch (const std::bad_alloc&) {
    // The line is lost, nothing else.
  }
  tellAll(lines);
}

void EndLog::refused(const PeerAddress& peer, std::size_t limit, bool first, Clock::time_point now) {
  std::vector<std::string> lines;
  try {
    std::string headline = connections(limit) + " from " + peer.host.text() + " already; refusing more";
    MutexLock lock(mutex_);
    // Only a stretch's first refusal can become a headline; later ones are counted, along with the
    // limit that foldedLine() prints.
    if (auto line = note({peer.host, EndReason::OverCap}, std::move(headline), first, 0, limit, now))
      lines.push_back(*line);
    prune(now, lines);
  } catch (const std::bad_alloc&) {
  }
  tellAll(lines);
}

void EndLog::shuttingDown(std::size_t count) const {
  if (count == 0) return;
  tell(report_, [count] { return "closing " + connections(count) + " for the shutdown"; });
}

void EndLog::flush() {
  std::vector<std::string> lines;
  try {
    MutexLock lock(mutex_);
    for (const auto& [key, untold] : untold_)
      if (untold.count > 0) lines.push_back(foldedLine(key.host, key.reason, untold.count, untold.unsent, untold.limit));
    // This forgets the times of the last lines too, so the next tellable event of any host is told
    // at once.
    untold_.clear();
  } catch (const std::bad_alloc&) {
  }
  tellAll(lines);
}

std::optional<std::string> EndLog::note(const Key& key, std::string headline, bool tellable, std::size_t unsent,
                                        std::size_t limit, Clock::time_point now) {
  Untold& untold = untold_[key];
  untold.limit = limit;
  if (tellable && (!untold.told || now - *untold.told >= kQuietTime)) {
    // The tail reads the old counts, so it comes before the reset; if it throws, they stay for a
    // later line. Three drops within the quiet time give one headline and a count of 2, which the
    // next headline carries as "and 2 more".
    headline += foldedTail(key.host, key.reason, untold.count, untold.unsent);
    untold = {now, 0, 0, limit};
    return headline;
  }
  ++untold.count;
  untold.unsent += unsent;
  return std::nullopt;
}

void EndLog::prune(Clock::time_point now, std::vector<std::string>& lines) {
  if (untold_.size() < pruneAt_) return;
  for (auto it = untold_.begin(); it != untold_.end();) {
    const Untold& untold = it->second;
    // A recently told entry must stay even with nothing counted: without its time, the host's next
    // event would be told too early.
    if (untold.told && now - *untold.told < kQuietTime) {
      ++it;
      continue;
    }
    if (untold.count > 0) lines.push_back(foldedLine(it->first.host, it->first.reason, untold.count, untold.unsent, untold.limit));
    it = untold_.erase(it);
  }
  // Doubling what survived keeps full scans rare: with 3000 entries left, the next scan waits for
  // at least 6000.
  pruneAt_ = std::max(kPruneAbove, 2 * untold_.size());
}

void EndLog::tellAll(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) tell(report_, line);
}

}  // namespace net
