/*
 * Sends numbered, time-stamped lines from one thread, collects on another what each member gets,
 * and then judges order, completeness and waits. start() works on the caller's thread until the
 * sync line has reached all members, then launches both threads. A line goes from chatLine()
 * through a peer's socket to readOnce(), and takeLines() files it under its receiver's arrivals.
 * finish() ends the sender first, so that the totals stand still, and the reader last. mutex_
 * guards the counts, flags and arrivals shared between the threads and the caller.
 */
#include "tests/lan/Chatters.h"

#include <poll.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tests/support/Wait.h"

namespace lan_tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSyncLine = "sync\r\n";
constexpr std::string_view kChatPrefix = "chat ";

// The steady clock's own count, meaningful in this process alone; takeLines() turns it back into a
// time point.
long long microsOf(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// "chat <sender> <seq> <microseconds sent> ....", padded to the line length.
std::string chatLine(std::size_t sender, long seq, Clock::time_point sent) {
  // The longest head is 68 characters (5 for the word, 20 for each number, 3 spaces), so it is
  // never cut.
  char head[96];
  std::snprintf(head, sizeof head, "chat %zu %ld %lld ", sender, seq, microsOf(sent));
  std::string line = head;
  // The max keeps a long head whole, as resize() would cut it. "chat 0 7 123456 " has 16
  // characters and gets 84 dots.
  line.resize(std::max(line.size(), Chatters::kLineLength), '.');
  return line + "\r\n";
}

double millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Takes its own copy, because it sorts. No waits give all zeros.
WaitFigures figuresOf(std::vector<double> waitsMs) {
  WaitFigures figures;
  figures.count = waitsMs.size();
  if (waitsMs.empty()) return figures;
  std::sort(waitsMs.begin(), waitsMs.end());
  // Nearest rank: the smallest wait that the share q of all waits does not exceed.
  const auto rank = [&](double q) {
    // Of 10 waits, p50 has rank 5, the fifth smallest, and p99 has ceil(9.9) = 10, the largest.
    // The clamp keeps the rank within 1 and the count before it becomes an index.
    const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(waitsMs.size())));
    return waitsMs[std::clamp<std::size_t>(index, 1, waitsMs.size()) - 1];
  };
  figures.p50 = rank(0.50);
  figures.p99 = rank(0.99);
  figures.max = waitsMs.back();
  return figures;
}

std::string describe(const WaitFigures& figures) {
  char text[128];
  std::snprintf(text, sizeof text, "p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu lines)", figures.p50, figures.p99,
                figures.max, figures.count);
  return text;
}

// The lock is released before the joins, since both threads need it to see their flag. The sender
// looks when its next line is due, so this can take up to one period. A thread still joinable when
// destroyed would end the process.
Chatters::~Chatters() {
  {
    std::lock_guard lock(mutex_);
    sending_ = reading_ = false;
  }
  if (sender_.joinable()) sender_.join();
  if (reader_.joinable()) reader_.join();
}

std::size_t Chatters::add(testing_support::TestPeer peer, int linesPerSecond) {
  // Both threads walk members_ without the lock, so the vector must not grow and move its elements
  // under them.
  if (sender_.joinable()) throw std::logic_error("members join before the chat starts");
  members_.emplace_back(std::move(peer), linesPerSecond);
  return members_.size() - 1;
}

bool Chatters::start(std::chrono::milliseconds limit) {
  if (members_.empty()) throw std::logic_error("nobody to chat");
  const auto deadline = Clock::now() + limit;
  auto nextSync = Clock::now();
  const auto synced = [&] {
    return std::all_of(members_.begin(), members_.end(), [](const Member& m) { return m.synced; });
  };
  while (!synced() && Clock::now() < deadline) {
    // Sent again each 100 ms, because one sent before the relay lists a member does not reach that
    // member. Repeats do no harm: takeLines() sets a flag and files no arrival, even for those
    // that come after the chat began.
    if (Clock::now() >= nextSync) {
      members_.front().peer.send(kSyncLine);
      nextSync += 100ms;
    }
    readOnce(10ms);
  }
  if (!synced()) return false;
  // Set before the threads exist, so no lock is needed; a thread that found its flag false would
  // return at once.
  sending_ = reading_ = true;
  sender_ = std::thread([this] { sendAll(); });
  reader_ = std::thread([this] { readAll(); });
  return true;
}

void Chatters::forget(std::size_t member) {
  std::lock_guard lock(mutex_);
  // at() rejects a bad index before the plain [] below. The lines of a sender count in
  // totalSent(), which the others are measured by.
  if (members_.at(member).linesPerSecond > 0) throw std::logic_error("a member that sends cannot be forgotten");
  members_[member].forgotten = true;
}

// Each sender has its own pace; their first lines are spread over one
// period, so that the lines come evenly rather than in bursts. A sender
// that fell far behind (this thread was not scheduled) picks up from now
// instead of catching up in a burst.
void Chatters::sendAll() {
  std::vector<std::size_t> senders;
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].linesPerSecond > 0) senders.push_back(i);
  if (senders.empty()) return;
  std::vector<Clock::duration> period(senders.size());
  std::vector<Clock::time_point> due(senders.size());
  const auto begin = Clock::now();
  for (std::size_t k = 0; k < senders.size(); ++k) {
    period[k] = std::chrono::duration_cast<Clock::duration>(1s) / members_[senders[k]].linesPerSecond;
    // Two senders at 4 lines a second have a period of 250 ms and start at 0 and 125 ms.
    due[k] = begin + period[k] * static_cast<long>(k) / static_cast<long>(senders.size());
  }
  for (;;) {
    const std::size_t k = static_cast<std::size_t>(std::min_element(due.begin(), due.end()) - due.begin());
    if (due[k] == Clock::time_point::max()) return;  // every send failed
    // Slept without the lock, and the flag is read after waking, so nothing more is sent once
    // finish() has lowered it.
    std::this_thread::sleep_until(due[k]);
    Member& member = members_[senders[k]];
    long seq = 0;
    {
      std::lock_guard lock(mutex_);
      if (!sending_) return;
      seq = member.sent;
    }
    const auto now = Clock::now();
    try {
      // Sent outside the lock, so that a slow send does not hold up the reader. Only this thread
      // changes `sent`, so seq is still right.
      member.peer.send(chatLine(senders[k], seq, now));
      std::lock_guard lock(mutex_);
      // Counted after the send went through: a failed line is not one that the receivers are
      // expected to have.
      ++member.sent;
    } catch (const std::runtime_error& failure) {
      std::lock_guard lock(mutex_);
      sendFailures_.push_back("member " + std::to_string(senders[k]) + ": " + failure.what());
      // Puts this sender behind all others for good; the loop ends when no other time is left.
      due[k] = Clock::time_point::max();
      continue;
    }
    due[k] += period[k];
    // With a period of 100 ms, a line due at 1000 but sent at 1250 makes the next due at 1100,
    // before 1150, so it is moved to 1250. Sent at 1150, it stays at 1100 and catches up.
    if (due[k] < now - period[k]) due[k] = now;
  }
}

void Chatters::readAll() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!reading_) return;
    }
    readOnce(10ms);
  }
}

void Chatters::readOnce(std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  for (const Member& member : members_) fds.push_back({member.peer.fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
  // One moment for the whole round, taken before any reading, so that members late in the list are
  // not charged for the reading of earlier ones.
  const auto now = Clock::now();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    members_[i].peer.readAvailable();
    takeLines(members_[i], now);
  }
}

void Chatters::takeLines(Member& member, Clock::time_point now) {
  const std::string& text = member.peer.received;
  // `parsed` is where the first line not yet taken begins. After "sync\r\nchat 0" it is 6, and
  // "chat 0" stays until its CR LF arrives. The step also runs on `continue`, so skipped lines are
  // not seen again.
  for (std::size_t end; (end = text.find("\r\n", member.parsed)) != std::string::npos; member.parsed = end + 2) {
    const std::string_view line(text.data() + member.parsed, end - member.parsed);
    if (line == "sync") member.synced = true;
    if (line.substr(0, kChatPrefix.size()) != kChatPrefix) continue;
    std::size_t sender = 0;
    long seq = 0;
    long long micros = 0;
    // The copy gives sscanf the terminating null that a view lacks.
    if (std::sscanf(std::string(line).c_str(), "chat %zu %ld %lld", &sender, &seq, &micros) != 3) continue;
    const Clock::time_point sent{std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros))};
    std::lock_guard lock(mutex_);
    member.arrivals.push_back({sender, seq, sent, now});
  }
}

// The caller holds mutex_; locking it here again would deadlock everyoneHasAll().
long Chatters::totalSent() const {
  long total = 0;
  for (const Member& member : members_) total += member.sent;
  return total;
}

bool Chatters::everyoneHasAll() const {
  std::lock_guard lock(mutex_);
  const auto all = static_cast<std::size_t>(totalSent());
  // Compares counts alone, so a line that came twice can stand in for a missing one;
  // orderProblems() tells them apart.
  return std::all_of(members_.begin(), members_.end(),
                     [&](const Member& m) { return m.forgotten || m.arrivals.size() >= all; });
}

bool Chatters::finish(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    sending_ = false;
  }
  // Joined before the wait, so that the total no longer grows while the reader brings in the rest.
  if (sender_.joinable()) sender_.join();
  const bool complete = testing_support::waitUntil([&] { return everyoneHasAll(); }, limit, 10ms);
  // A moment more: a line that came twice would come now.
  if (complete) std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  if (reader_.joinable()) reader_.join();
  return complete;
}

// Checks the first member not forgotten against what was sent, then the others against that
// member. Returns the first problem found.
std::string Chatters::orderProblems() const {
  std::lock_guard lock(mutex_);
  if (!sendFailures_.empty()) return "a send failed: " + sendFailures_.front();
  const Member* reference = nullptr;
  std::size_t referenceIndex = 0;
  for (std::size_t i = 0; i < members_.size() && !reference; ++i)
    if (!members_[i].forgotten) reference = &members_[i], referenceIndex = i;
  if (!reference) return {};
  // The first member's order: every sender's lines once each, in the order sent.
  std::vector<long> next(members_.size(), 0);
  // Arrivals 0/0, 1/0, 0/1 (sender/seq) leave next at 2 and 1; a second 0/1 would then fail, since
  // 2 is expected.
  for (std::size_t at = 0; at < reference->arrivals.size(); ++at) {
    const Arrival& a = reference->arrivals[at];
    if (a.sender >= members_.size() || a.seq != next[a.sender])
      return "member " + std::to_string(referenceIndex) + " got line " + std::to_string(a.seq) + " of member " +
             std::to_string(a.sender) + " at " + std::to_string(at) + ", expected its line " +
             (a.sender < members_.size() ? std::to_string(next[a.sender]) : std::string("(no such member)"));
    ++next[a.sender];
  }
  // A gap shows above as soon as a later line comes; this finds lines missing at the end.
  for (std::size_t s = 0; s < members_.size(); ++s)
    if (next[s] != members_[s].sent)
      return "member " + std::to_string(referenceIndex) + " got " + std::to_string(next[s]) + " of the " +
             std::to_string(members_[s].sent) + " lines member " + std::to_string(s) + " sent";
  // Everybody else: the very same order.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& member = members_[i];
    if (member.forgotten || &member == reference) continue;
    const auto& mine = member.arrivals;
    const auto& theirs = reference->arrivals;
    // Runs to the longer list, so that a shorter one differs where it stops.
    for (std::size_t at = 0; at < std::max(mine.size(), theirs.size()); ++at) {
      const bool same = at < mine.size() && at < theirs.size() && mine[at].sender == theirs[at].sender &&
                        mine[at].seq == theirs[at].seq;
      if (!same)
        return "member " + std::to_string(i) + " differs from member " + std::to_string(referenceIndex) +
               " at its line " + std::to_string(at) + " (it got " + std::to_string(mine.size()) + " lines, member " +
               std::to_string(referenceIndex) + " " + std::to_string(theirs.size()) + ")";
    }
  }
  return {};
}

// `wanted` is called with mutex_ held, so it must not call methods that lock it. Forgotten members
// are offered too.
std::vector<double> Chatters::waits(const std::function<bool(std::size_t, const Arrival&)>& wanted) const {
  std::lock_guard lock(mutex_);
  std::vector<double> result;
  for (std::size_t i = 0; i < members_.size(); ++i)
    for (const Arrival& a : members_[i].arrivals)
      if (wanted(i, a)) result.push_back(millisBetween(a.sent, a.received));
  return result;
}

}  // namespace lan_tests
