/*
 * Runs three kinds of test client over connected sockets: one that reads at once and may send
 * numbered lines on a schedule, one that floods in bursts, and one that reads a bounded amount per
 * interval. In each, start() launches a loop that alternates socket work with short waits, so that
 * the closing mark is seen soon. Received bytes go to a tracker or frame reader, and the PINGs
 * found there are answered on the same socket. Results reach the owner through atomics and the
 * locked trackers. close() joins the thread before it touches the descriptor.
 */
#include "bench/relay/ThreadedClients.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "bench/relay/LineFormat.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr Millis kSendLimit{5'000};
constexpr Millis kEndLimit{5'000};
constexpr Millis kBurstLimit{60'000};
constexpr int kPollMs = 20;  // the longest a thread waits before it looks at its flags

// Reads everything there is on a non-blocking socket into `take`; false
// once the other side has ended the connection (`reset` tells whether with
// an error rather than an end of stream).
template <class Take>
bool readAvailable(int fd, Take take, bool* reset = nullptr) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      take(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A signal is no end of the connection; this has to be ruled out before the checks below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (reset) *reset = n < 0;
    return false;
  }
}

// A timeout and a failed poll both give 0, so callers simply look again. POLLHUP and POLLERR
// arrive unasked, so a non-zero result may also mean that the connection has ended.
short pollOnce(int fd, short events, int ms) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, ms) > 0 ? entry.revents : 0;
}

// A PONG for each of `pings`; false when they could not go.
bool sendPongs(int fd, std::uint32_t pings) {
  std::string pongs;
  for (; pings > 0; --pings) pongs += nats::kPong;
  return pongs.empty() || sendAll(fd, pongs, kSendLimit);
}

}  // namespace

// ---- PromptClient ----------------------------------------------------------

PromptClient::PromptClient(int fd, std::uint32_t sender, Millis interval, LineTracker tracker)
    : fd_(fd), sender_(sender), interval_(interval), wire_(tracker.protocol()), tracker_(std::move(tracker)) {}

PromptClient::~PromptClient() { close(); }

void PromptClient::start() { thread_.start([this] { run(); }); }

// Runs on the caller's thread and may send PONGs, hence only before the client's own thread uses
// the socket.
void PromptClient::readNow() {
  if (!readLocked()) dropped.store(true);
}

void PromptClient::close() {
  thread_.stop();
  if (fd_ < 0) return;
  // With the other side already gone there is no FIN to wait for, and endedOrderly stays false.
  if (dropped.load()) {
    ::close(fd_);
  } else {
    endedOrderly.store(closeOrderly(fd_, kEndLimit));
  }
  fd_ = -1;
}

void PromptClient::run() {
  auto next = Clock::now();
  while (!thread_.closing()) {
    const bool sending = interval_.count() > 0 && sending_.load() && !sendFailed.load();
    const auto untilNext = std::chrono::duration_cast<Millis>(next - Clock::now()).count();
    // The wait ends at the next line's due time or after kPollMs, whichever is sooner: 35 ms to go
    // waits 20, 7 waits 7, and an overdue line waits 0.
    const int wait = sending ? static_cast<int>(std::clamp<Millis::rep>(untilNext, 0, kPollMs)) : kPollMs;
    if (pollOnce(fd_, POLLIN, wait) != 0 && !readLocked()) {
      // The time is stored before the flag, so whoever sees dropped set also finds its time.
      droppedNs.store(nowNs());
      dropped.store(true);
      return;
    }
    if (sending && Clock::now() >= next) sendNext(next);
  }
}

// The lock covers only the tracker update of each chunk, not the receive or the PONGs, so
// withTracker() is not held up by the network. False also when the PONGs could not go.
bool PromptClient::readLocked() {
  bool reset = false;
  std::uint32_t pings = 0;
  const bool open = readAvailable(fd_, [&](const char* data, std::size_t size) {
    // Taken before the lock, so that waiting for it does not count as latency.
    const std::int64_t now = nowNs();
    std::lock_guard lock(mutex_);
    tracker_.consume(data, size, now);
    pings += tracker_.takePings();
  }, &reset);
  if (!open) endedByReset.store(reset);
  return open && sendPongs(fd_, pings);
}

void PromptClient::sendNext(Clock::time_point& next) {
  const std::uint64_t seq = sent.load();
  if (!sendAll(fd_, wire_.lineText({sender_, static_cast<std::uint32_t>(seq), nowNs()}), kSendLimit)) {
    // Ends only the sending: run() goes on reading.
    sendFailed.store(true);
    return;
  }
  sent.store(seq + 1);
  // Counts from the due time, not from now, so small delays do not add up. At 50 ms, a line due at
  // 1000 but sent at 1030 is followed by one due at 1050; sent at 1200, the next is due at once
  // and the missed ones are skipped.
  next += interval_;
  if (next < Clock::now() - 100ms) next = Clock::now();  // no burst after a hold-up
}

// ---- Flooder ---------------------------------------------------------------

Flooder::Flooder(int fd, std::uint32_t sender, std::size_t burstBytes, Millis pause, std::uint64_t bursts,
                 Protocol protocol)
    : fd_(fd), sender_(sender), wire_(protocol), reader_(protocol),
      // As many lines as burstBytes of 64-byte lines, whatever a line takes
      // on the way in: every target delivers the same lines.
      burstLines_(std::max<std::size_t>(1, burstBytes / kLineBytes)), pause_(pause), bursts_(bursts) {}

Flooder::~Flooder() { close(); }

void Flooder::start() { thread_.start([this] { run(); }); }

void Flooder::close() {
  thread_.stop();
  if (fd_ < 0) return;
  if (dropped.load()) {
    ::close(fd_);
  } else {
    closeOrderly(fd_, kEndLimit);
  }
  fd_ = -1;
}

void Flooder::run() {
  for (std::uint64_t done = 0; sending_.load() && !thread_.closing() && (bursts_ == 0 || done < bursts_); ++done) {
    if (!burst()) break;
    readFor(pause_);
  }
  // Reached after the last burst or a failed one. Reading goes on afterwards until close() or a
  // drop.
  sendingDoneNs.store(nowNs());
  sendingDone.store(true);
  while (!thread_.closing() && !dropped.load()) readFor(Millis(kPollMs));
}

bool Flooder::burst() {
  const std::size_t frame = wire_.sendBytes();
  // Sized by lines, not bytes: a burstBytes of 65536 gives 1024 lines, which is 65536 bytes as
  // plain lines and 63488 as 62-byte NATS publishes.
  std::vector<char> lines(burstLines_ * frame);
  const std::uint64_t first = linesSent.load();
  const std::int64_t now = nowNs();
  for (std::size_t i = 0; i < burstLines_; ++i)
    wire_.formatSend(lines.data() + i * frame, {sender_, static_cast<std::uint32_t>(first + i), now});
  std::size_t done = 0;
  const auto deadline = Clock::now() + kBurstLimit;
  while (done < lines.size() && Clock::now() < deadline && !thread_.closing()) {
    // Waits for both directions, because a peer blocked on writing to us might stop reading and
    // stall the burst.
    const short events = pollOnce(fd_, POLLIN | POLLOUT, kPollMs);
    if ((events & (POLLIN | POLLHUP | POLLERR)) && !readSome()) return false;
    if (!(events & POLLOUT)) continue;
    // May take only part of the rest, even part of a line; `done` marks where to resume.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, lines.data() + done, lines.size() - done, MSG_NOSIGNAL);
    if (n > 0) done += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      dropped.store(true);
      return false;
    }
    // Rounds down to whole lines: 150 bytes of 62-byte frames count as 2.
    linesSent.store(first + done / frame);
  }
  return done == lines.size();
}

void Flooder::readFor(Millis total) {
  const auto end = Clock::now() + total;
  while (Clock::now() < end && !dropped.load()) {
    answerPings();
    if (pollOnce(fd_, POLLIN, kPollMs) != 0 && !readSome()) return;
  }
}

bool Flooder::readSome() {
  struct Ignore {
    void line(const LineId&) {}
    void foreign() {}
  } ignore;
  const bool open = readAvailable(fd_, [&](const char* data, std::size_t size) {
    bytesRead.fetch_add(size);
    if (wire_.nats()) reader_.consume(data, size, ignore);
  });
  // Only noted here, since burst() may be in the middle of a line, where a PONG would corrupt the
  // frame.
  pongsOwed_ += reader_.takePings();
  if (!open) dropped.store(true);
  return open;
}

void Flooder::answerPings() {
  if (pongsOwed_ > 0 && !sendPongs(fd_, pongsOwed_)) dropped.store(true);
  pongsOwed_ = 0;
}

// ---- PacedReader -----------------------------------------------------------

PacedReader::PacedReader(int fd, Millis interval, std::size_t chunk, LineTracker tracker)
    : fd_(fd), interval_(interval), chunk_(chunk), tracker_(std::move(tracker)) {}

PacedReader::~PacedReader() { close(); }

void PacedReader::start() { thread_.start([this] { run(); }); }

void PacedReader::close() {
  thread_.stop();
  if (fd_ < 0) return;
  // A slow reader leaves data unread: its close is a reset, as a closing
  // window's would be.
  ::close(fd_);
  fd_ = -1;
}

void PacedReader::run() {
  std::vector<char> buffer(chunk_);
  auto next = Clock::now() + interval_;
  while (!thread_.closing()) {
    if (Clock::now() < next) {
      // Sleeps in short steps so that a long interval does not delay close().
      std::this_thread::sleep_for(std::min<Clock::duration>(Millis(kPollMs), next - Clock::now()));
      continue;
    }
    // Missed turns are made up: with 300 ms, waking at 1000 instead of 300 takes three chunks in a
    // row, then waits for 1200.
    next += interval_;
    if (!takeChunk(buffer)) {
      endedNs.store(nowNs());
      ended.store(true);
      return;
    }
  }
}

// Up to a chunk, in as many receives as it takes while bytes are there;
// false once the connection has ended.
bool PacedReader::takeChunk(std::vector<char>& buffer) {
  for (std::size_t taken = 0; taken < buffer.size();) {
    // Each receive reuses the start of the buffer, as its bytes are consumed before the next. Only
    // the allowance shrinks: after 20000 of 32768 bytes, at most 12768 more.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size() - taken, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    // Nothing more is waiting, so the turn ends short; the unused allowance is not carried over.
    if (n < 0) return true;
    taken += static_cast<std::size_t>(n);
    const std::int64_t now = nowNs();
    std::uint32_t pings = 0;
    {
      std::lock_guard lock(mutex_);
      tracker_.consume(buffer.data(), static_cast<std::size_t>(n), now);
      pings = tracker_.takePings();
    }
    sendPongs(fd_, pings);
  }
  return true;
}

}  // namespace bench
