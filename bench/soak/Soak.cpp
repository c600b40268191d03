/*
 * Runs a relay through many short, mostly ill-behaved connections while well-behaved clients chat
 * beside them, then checks that no counted line went missing and that the relay's process holds no
 * more than before. runSoak() reads the process figures first, connects the healthy clients and a
 * flooder, and hands them to churn(), where churner threads and one stalled reader come and go.
 * Once the senders have been told to stop, it notes what was sent, waits for those lines, closes
 * its clients and compares the trackers and the process with the notes. The threads share one stop
 * flag; each churner's counts are its own until it is joined.
 */
#include "bench/soak/Soak.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/LineFormat.h"
#include "bench/relay/LineTracker.h"
#include "bench/relay/ProcStats.h"
#include "bench/relay/RawSocket.h"
#include "bench/relay/ScenarioTools.h"
#include "bench/relay/ThreadedClients.h"
#include "protocol/Protocol.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sender numbers: healthy clients count from 0; one-shot lines come from a
// connection each and carry their churner's number, so they have no order.
constexpr std::uint32_t kFloodSender = 0x0100;
// The ranges must stay apart for lines to be told by sender: fewer than 256 healthy clients keeps
// them below the flooder's 0x0100, and a churner index below 0x7ff0 keeps its number below the
// probe's 0xfff0.
constexpr std::uint32_t kOneShotSender = 0x8000;  // + churner
constexpr std::uint32_t kProbeSender = 0xfff0;
// Given to each healthy client's tracker as the first number without an order. The probe number,
// 0xfff0, lies above it too.
constexpr std::uint32_t kFirstUnordered = kOneShotSender;

constexpr Millis kConnectLimit{10'000};
constexpr Millis kSendLimit{5'000};
// The check on clean closes in failedChecks() spells this limit out as "5 s"; change both
// together.
constexpr Millis kEndLimit{5'000};
// The flooder finishes its burst in whole lines even when told to stop, so churn() has to allow
// for a slow last one.
constexpr Millis kFloodBurstLimit{60'000};
// A small window, so that a reader that stops is soon a stalled one.
constexpr int kStalledReceiveBuffer = 4096;
// Sent without any line end, so the relay has to judge the line by its length alone.
constexpr std::size_t kOverlongBytes = protocol::kMaxLineLength + 16;

std::string lineText(const LineId& id) {
  std::string line(kLineBytes, '\0');
  formatLine(line.data(), id);
  return line;
}

// Sleeps `total` in short steps; returns early (false) once `stop` is set.
bool sleepUnless(const std::atomic<bool>& stop, Millis total) {
  // A total of 50 ms is slept as about 20, 20 and 10 ms, so a stop is noticed within roughly one
  // step. If the end passes between the test and the subtraction, the duration is negative and
  // sleep_for returns at once.
  const auto end = Clock::now() + total;
  while (Clock::now() < end) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, end - Clock::now()));
  }
  // Looks once more, since the flag may have been set during the last step.
  return !stop.load();
}

// What the churners and the stalled reader look at to know when to stop.
struct Phase {
  // Set by churn() once the churners have been joined; it cuts short the stalled reader's hold or
  // pause.
  std::atomic<bool> stopChurn{false};
};

// A reader that connects and never reads, again and again.
class StalledReaders {
 public:
  // Keeps a reference to the phase, which must therefore outlive this object; churn() declares the
  // phase first for that reason.
  StalledReaders(const SoakTarget& target, const SoakParams& params, const Phase& phase)
      : target_(target), hold_(params.stalledHoldMs), pause_(params.stalledPauseMs), phase_(phase) {}
  // Only joins and does not set the flag itself: with stopChurn still unset, this would wait for a
  // loop that has no reason to end.
  ~StalledReaders() {
    if (thread_.joinable()) thread_.join();
  }
  void start() { thread_ = std::thread([this] { run(); }); }
  void join() { thread_.join(); }

  // Counted by the reader's thread; churn() reads them after join(), when they are final.
  std::atomic<std::uint64_t> came{0}, droppedByRelay{0}, connectFailures{0};

 private:
  void run() {
    while (!phase_.stopChurn.load()) {
      const int fd = connectLoopback(target_.port, kConnectLimit, kStalledReceiveBuffer);
      if (fd < 0) {
        connectFailures.fetch_add(1);
      } else {
        came.fetch_add(1);
        sleepUnless(phase_.stopChurn, hold_);
        // Asked before the socket is closed, because afterwards the connection would be gone by
        // our own doing and a drop by the relay could not be told from it.
        if (tcpEstablished(target_.port, localPortOf(fd)) == false) droppedByRelay.fetch_add(1);
        closeWithReset(fd);
      }
      // Pauses after a failed connect as well, so that a relay refusing connections is not
      // hammered in a tight loop.
      sleepUnless(phase_.stopChurn, pause_);
    }
  }

  SoakTarget target_;
  Millis hold_, pause_;
  const Phase& phase_;
  std::thread thread_;
};

// The order counts: a cycle's number modulo kCycleKinds picks the kind, and runSoak() reads the
// counts by position, 0 for CleanClose up to 4 for OneShot.
enum class Cycle { CleanClose, Reset, MidLine, Overlong, OneShot };
// Must equal the number of kinds above, as it sizes the counts and bounds the cast to Cycle.
constexpr std::size_t kCycleKinds = 5;

struct ChurnCounts {
  // Counted before the connect, so a cycle whose connect failed is included here and in `done`.
  std::array<std::uint64_t, kCycleKinds> byKind{};
  std::uint64_t done = 0;
  std::uint64_t connectFailures = 0;
  std::uint64_t cleanUnanswered = 0;   // the relay did not end a cleanly closed connection
  std::uint64_t overlongNotEnded = 0;  // the relay kept a connection that sent an overlong line
  std::uint64_t oneShotSent = 0;       // this churner's one-shot lines, numbered from 0
  std::uint64_t oneShotSendFailures = 0;
};

// One churner: every `churners`-th cycle, each kind in turn, paced so that
// the cycles spread over the soak's minimum time.
class Churner {
 public:
  // All churners get the same start, so that their cycles fall on one common timetable.
  Churner(int index, const SoakTarget& target, const SoakParams& params, const Phase& phase,
          Clock::time_point start)
      : index_(index), target_(target), params_(params), phase_(phase), start_(start) {}
  ~Churner() {
    if (thread_.joinable()) thread_.join();
  }
  void start() { thread_ = std::thread([this] { run(); }); }
  void join() { thread_.join(); }
  const ChurnCounts& counts() const noexcept { return counts_; }  // after join()
  std::uint32_t oneShotSender() const noexcept { return kOneShotSender + static_cast<std::uint32_t>(index_); }

 private:
  // The churners share out the cycle numbers without overlap: of four, churner 1 runs cycles 1, 5,
  // 9 and so on. The kind follows from the overall number, so the kinds stay evenly mixed over the
  // whole soak whatever the number of churners.
  void run() {
    // Seconds between cycles over all churners: 9 s for 3000 cycles gives 3 ms, which makes cycle
    // 1000 due 3 s after the start.
    const auto step = std::chrono::duration<double>(params_.minSeconds / static_cast<double>(params_.cycles));
    const auto limit = start_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(params_.timeLimitSeconds));
    for (std::uint64_t k = static_cast<std::uint64_t>(index_); k < params_.cycles;
         k += static_cast<std::uint64_t>(params_.churners)) {
      // Looked at between cycles only; a cycle under way is finished. Cycles left out here keep
      // `done` below the total, which failedChecks() reports.
      if (phase_.stopChurn.load() || Clock::now() >= limit) break;
      // A due time already past returns at once, so a churner held up by a slow cycle catches up
      // instead of shifting the timetable.
      std::this_thread::sleep_until(start_ + std::chrono::duration_cast<Clock::duration>(step * static_cast<double>(k)));
      const auto kind = static_cast<Cycle>(k % kCycleKinds);
      ++counts_.byKind[static_cast<std::size_t>(kind)];
      runCycle(kind, k);
      ++counts_.done;
    }
  }

  // Each branch ends the connection itself, in the manner its kind is about. A failed connect is
  // counted and the cycle is over.
  void runCycle(Cycle kind, std::uint64_t k) {
    const int fd = connectLoopback(target_.port, kConnectLimit);
    if (fd < 0) {
      ++counts_.connectFailures;
      return;
    }
    switch (kind) {
      case Cycle::CleanClose:
        if (!closeOrderly(fd, kEndLimit)) ++counts_.cleanUnanswered;
        return;
      case Cycle::Reset:
        closeWithReset(fd);
        return;
      case Cycle::MidLine:
        // The result is not looked at, since no client should ever get this text. Were it relayed,
        // it would show up among the foreign lines.
        sendAll(fd, "M-no-end-of-line-" + std::to_string(k), kSendLimit);
        ::close(fd);
        return;
      case Cycle::Overlong:
        sendAll(fd, std::string(kOverlongBytes, 'x'), kSendLimit);  // fails once the relay has closed
        // Reads until the relay ends the connection; one still open at the limit is counted
        // against the relay.
        if (!drainToEnd(fd, kEndLimit)) ++counts_.overlongNotEnded;
        ::close(fd);
        return;
      case Cycle::OneShot:
        // What `printf 'line\r\n' | nc -q0 relay 1234` does: one line, then close.
        if (sendAll(fd, lineText({oneShotSender(), static_cast<std::uint32_t>(counts_.oneShotSent), nowNs()}),
                    kSendLimit)) {
          // Raised only after a whole line went out, so the numbers sent are 0 to oneShotSent - 1
          // without a gap and whatArrived() can ask for each. A failed send leaves its number to
          // the next line.
          ++counts_.oneShotSent;
        } else {
          ++counts_.oneShotSendFailures;
        }
        ::close(fd);
        return;
    }
  }

  int index_;
  SoakTarget target_;
  SoakParams params_;
  const Phase& phase_;
  Clock::time_point start_;
  ChurnCounts counts_;  // this thread only, until joined
  std::thread thread_;
};

// A JSON array of strings. A size above 1 means something already follows the bracket, so a comma
// is due; no texts give "[]".
std::string jsonList(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (const auto& text : texts) {
    if (list.size() > 1) list += ", ";
    list += jsonString(text);
  }
  list += "]";
  return list;
}

// What the process holds at one moment. An empty optional means that the figure could not be read,
// which is kept apart from zero.
struct ProcessFigures {
  std::optional<std::vector<std::string>> descriptorTargets;  // what each descriptor refers to
  std::optional<std::int64_t> threads, rssKiB;

  std::optional<std::int64_t> descriptors() const {
    if (!descriptorTargets) return std::nullopt;
    return static_cast<std::int64_t>(descriptorTargets->size());
  }
  // An unread list comes back as an empty one, static so that the reference stays valid. Callers
  // to whom the difference matters must look at descriptorTargets itself.
  const std::vector<std::string>& targets() const {
    static const std::vector<std::string> none;
    return descriptorTargets ? *descriptorTargets : none;
  }
};

// Filled by position, so the calls must keep the order of the fields.
ProcessFigures processFigures(pid_t pid) { return {descriptorTargets(pid), threadCount(pid), residentKiB(pid)}; }

// The entries of `of` that `without` lacks.
std::vector<std::string> missingFrom(const std::vector<std::string>& of, const std::vector<std::string>& without) {
  // set_difference needs both lists sorted. It respects repeats: two equal entries against one
  // leave one over, so a second descriptor on the same file is still noticed.
  std::vector<std::string> missing;
  std::set_difference(of.begin(), of.end(), without.begin(), without.end(), std::back_inserter(missing));
  return missing;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ", ") + entry;
  return text.empty() ? "none" : text;
}

// Whether the process is back as it was: the same threads, and no
// descriptor open that was not open then (a socket is told apart from an
// earlier one on the same number by its inode). A descriptor that has gone
// since was open before the soak began, so it is not the relay's to give
// back; it is listed in the record instead. A count alone took two such for
// a fault once, in a test run under load.
bool backAsBefore(const ProcessFigures& before, const ProcessFigures& now) {
  // Both lists must have been read, because targets() would turn an unread one into an empty list
  // that shows nothing new. From {a, b}, {a} passes and {a, c} does not.
  return now.threads == before.threads && before.descriptorTargets && now.descriptorTargets &&
         missingFrom(now.targets(), before.targets()).empty();
}

std::optional<double> asNumber(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// Connects the healthy clients and makes sure the relay lists every one of
// them before any counted line is sent: probe lines from the first go out
// until each has seen one.
std::vector<std::unique_ptr<PromptClient>> connectHealthy(const SoakTarget& target, const SoakParams& params,
                                                          std::string& failure) {
  // Needs at least one healthy client, as the first sends the probes. On failure the text is set
  // and the clients made so far are returned, to be closed by their destructors.
  std::vector<std::unique_ptr<PromptClient>> healthy;
  for (int i = 0; i < params.healthyClients; ++i) {
    const int fd = connectLoopback(target.port, kConnectLimit);
    if (fd < 0) {
      failure = "a healthy client could not connect";
      return healthy;
    }
    LineTracker tracker(kFirstUnordered);
    // Every client times all healthy senders, itself included: the relay is expected to send a
    // line back to its sender too.
    for (int s = 0; s < params.healthyClients; ++s) tracker.timeSender(static_cast<std::uint32_t>(s));
    healthy.push_back(std::make_unique<PromptClient>(fd, static_cast<std::uint32_t>(i),
                                                     Millis(params.healthyIntervalMs), std::move(tracker)));
  }
  std::vector<bool> listed(healthy.size(), false);
  // At most 100 rounds of 50 ms, so about 5 s if sending does not hold it up. The clients' threads
  // have not started yet, which is what allows the socket to be used from here.
  for (std::uint32_t probe = 0; probe < 100; ++probe) {
    sendAll(healthy[0]->fd(), lineText({kProbeSender, probe, nowNs()}), kSendLimit);
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < healthy.size(); ++i) {
      healthy[i]->readNow();
      // Any probe so far will do: a client listed only after probe 3 has missed 0 to 3, but passes
      // with probe 4.
      listed[i] = healthy[i]->withTracker([&](const LineTracker& t) { return t.received(kProbeSender, probe + 1) > 0; });
    }
    if (std::all_of(listed.begin(), listed.end(), [](bool b) { return b; })) return healthy;
  }
  failure = "the relay did not list every healthy client";
  return healthy;
}


std::int64_t count(std::uint64_t value) { return static_cast<std::int64_t>(value); }

struct Churned {
  ChurnCounts total;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> oneShots;  // sender, lines sent
  double seconds = 0;
  std::uint64_t stalledCame = 0, stalledDropped = 0, stalledConnectFailures = 0;
};

// The cycles themselves, with the healthy clients chatting, the flooder
// flooding and the stalled reader coming and going; returns once every
// cycle has run (or the time limit passed) and nothing sends any more.
Churned churn(const SoakTarget& target, const SoakParams& params, std::vector<std::unique_ptr<PromptClient>>& healthy,
              Flooder& flooder) {
  // Declared before the threads' owners, hence destroyed after them, as they hold references to
  // it.
  Phase phase;
  StalledReaders stalled(target, params, phase);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Churner>> churners;
  for (int i = 0; i < params.churners; ++i) churners.push_back(std::make_unique<Churner>(i, target, params, phase, start));
  for (auto& client : healthy) client->start();
  flooder.start();
  stalled.start();
  for (auto& churner : churners) churner->start();

  // The churners set the length of the soak. Everything else keeps running until the last of them
  // is done, so that no cycle runs against a quiet relay.
  for (auto& churner : churners) churner->join();
  Churned churned;
  // Taken before the others wind down, so that the rate covers the cycles alone.
  churned.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Must come before the join below, which otherwise would not return.
  phase.stopChurn.store(true);
  stalled.join();
  for (auto& client : healthy) client->stopSending();
  flooder.stopSending();
  // linesSent is settled only when the last burst is out; reading it earlier would put the number
  // of expected flood lines too low.
  waitUntil([&] { return flooder.sendingDone.load(); }, kFloodBurstLimit.count() / 1000.0);

  // The threads are joined, so their plain counters can be read without a lock.
  for (const auto& churner : churners) {
    const ChurnCounts& c = churner->counts();
    for (std::size_t k = 0; k < kCycleKinds; ++k) churned.total.byKind[k] += c.byKind[k];
    churned.total.done += c.done;
    churned.total.connectFailures += c.connectFailures;
    churned.total.cleanUnanswered += c.cleanUnanswered;
    churned.total.overlongNotEnded += c.overlongNotEnded;
    churned.total.oneShotSent += c.oneShotSent;
    churned.total.oneShotSendFailures += c.oneShotSendFailures;
    // Churner 2 with 600 lines sent gives (0x8002, 600).
    churned.oneShots.emplace_back(churner->oneShotSender(), c.oneShotSent);
  }
  churned.stalledCame = stalled.came.load();
  churned.stalledDropped = stalled.droppedByRelay.load();
  churned.stalledConnectFailures = stalled.connectFailures.load();
  return churned;
}

struct Sent {
  std::vector<std::uint64_t> healthy;  // lines of each healthy sender
  std::vector<std::pair<std::uint32_t, std::uint64_t>> oneShots;
  std::uint64_t flood = 0;
  bool floodWhole = true;  // the flooder stayed connected, so every flood line must arrive
};

Sent whatWasSent(const Churned& churned, std::vector<std::unique_ptr<PromptClient>>& healthy, Flooder& flooder) {
  Sent sent;
  // The clients were made in the order of their sender numbers, so the position in this list is
  // the sender.
  for (auto& client : healthy) sent.healthy.push_back(client->sent.load());
  sent.oneShots = churned.oneShots;
  sent.flood = flooder.linesSent.load();
  sent.floodWhole = !flooder.dropped.load();
  return sent;
}

// Looks at one client's tracker and gives up at the first sender with a gap. Flood lines count
// only if the flooder stayed connected; otherwise lines handed to its socket may never have
// reached the relay.
bool hasAll(const LineTracker& t, const Sent& sent) {
  for (std::size_t s = 0; s < sent.healthy.size(); ++s)
    if (t.received(static_cast<std::uint32_t>(s), sent.healthy[s]) != sent.healthy[s]) return false;
  for (const auto& [sender, lines] : sent.oneShots)
    if (t.received(sender, lines) != lines) return false;
  return !sent.floodWhole || t.received(kFloodSender, sent.flood) == sent.flood;
}

// Waits, bounded, until every healthy client has every line sent; the time
// it took, in ms.
double waitForLinesOnTheWay(std::vector<std::unique_ptr<PromptClient>>& healthy, const Sent& sent, double limitSeconds) {
  const auto start = Clock::now();
  waitUntil([&] {
    return std::all_of(healthy.begin(), healthy.end(), [&](auto& c) {
      // A dropped client gets nothing more, so it counts as finished rather than using up the
      // whole limit; whatArrived() reports it. Running out of time is no failure here either: what
      // is still missing is counted as lost later.
      return c->dropped.load() || c->withTracker([&](const LineTracker& t) { return hasAll(t, sent); });
    });
  }, limitSeconds);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The losses count differently: a healthy or flood line missing at three clients adds 3 to its
// figure, while a one-shot line missing at three adds 1 to oneShotLost.
struct Arrived {
  std::uint64_t lost = 0, floodLost = 0, duplicated = 0, reordered = 0, foreign = 0, healthyDropped = 0;
  std::uint64_t oneShotLost = 0;  // one-shot lines that did not reach every healthy client
  std::vector<std::int64_t> latencies;
};

Arrived whatArrived(std::vector<std::unique_ptr<PromptClient>>& healthy, const Sent& sent) {
  Arrived r;
  for (auto& client : healthy) {
    // A client that was both dropped and failed to send counts once.
    r.healthyDropped += (client->dropped.load() || client->sendFailed.load()) ? 1 : 0;
    client->withTracker([&](const LineTracker& t) {
      for (std::size_t s = 0; s < sent.healthy.size(); ++s) r.lost += t.missing(static_cast<std::uint32_t>(s), sent.healthy[s]);
      if (sent.floodWhole) r.floodLost += t.missing(kFloodSender, sent.flood);
      r.duplicated += t.duplicated();
      r.reordered += t.reordered();
      r.foreign += t.foreign();
      for (const auto& [at, latency] : t.latencies()) r.latencies.push_back(latency);
      return 0;
    });
  }
  for (const auto& [sender, lines] : sent.oneShots) {
    for (std::uint64_t seq = 0; seq < lines; ++seq) {
      // One-shot lines are looked up number by number, because the question is whether each
      // reached every client, which totals per client would not tell. The binding is copied into
      // `s` because C++17 lambdas cannot capture a structured binding.
      const bool everywhere = std::all_of(healthy.begin(), healthy.end(), [&, s = sender](auto& c) {
        return c->withTracker([&](const LineTracker& t) { return t.saw(s, seq); });
      });
      r.oneShotLost += everywhere ? 0 : 1;
    }
  }
  return r;
}

// Gathers every check that failed, not just the first; an empty list means the soak passed. Drops
// of the stalled reader or the flooder are not among the checks, only in the record.
std::vector<std::string> failedChecks(const SoakParams& params, const Churned& churned, const Arrived& r,
                                      bool backToBaseline, const ProcessFigures& before, const ProcessFigures& after) {
  std::vector<std::string> failures;
  const auto mustBeZero = [&](const char* what, std::uint64_t value) {
    if (value != 0) failures.push_back(std::string(what) + ": " + std::to_string(value));
  };
  const ChurnCounts& c = churned.total;
  mustBeZero("healthy lines lost", r.lost);
  mustBeZero("flood lines lost at healthy clients", r.floodLost);
  mustBeZero("lines duplicated", r.duplicated);
  mustBeZero("lines reordered", r.reordered);
  mustBeZero("foreign lines (relayed pieces of bad lines)", r.foreign);
  mustBeZero("one-shot lines lost", r.oneShotLost);
  mustBeZero("one-shot lines that could not be sent", c.oneShotSendFailures);
  mustBeZero("healthy clients dropped", r.healthyDropped);
  mustBeZero("connects that failed", c.connectFailures + churned.stalledConnectFailures);
  mustBeZero("overlong senders the relay kept", c.overlongNotEnded);
  mustBeZero("clean closes the relay did not answer within 5 s", c.cleanUnanswered);
  // Cannot wrap below zero: each cycle number belongs to one churner, so `done` is at most
  // `cycles`. With 2990 of 3000 run, this reports 10.
  mustBeZero("cycles not run within the time limit", params.cycles - c.done);
  if (!backToBaseline) {
    // A figure that could not be read is shown as -1.
    failures.push_back("descriptors/threads not back to baseline within " +
                       std::to_string(static_cast<long>(params.settleSeconds)) + " s: " +
                       std::to_string(after.descriptors().value_or(-1)) + "/" +
                       std::to_string(after.threads.value_or(-1)) + " against " +
                       std::to_string(before.descriptors().value_or(-1)) + "/" + std::to_string(before.threads.value_or(-1)) +
                       "; descriptors not open before: " +
                       joined(missingFrom(after.targets(), before.targets())));
  }
  return failures;
}

}  // namespace

SoakParams SoakParams::full() { return SoakParams{}; }

// Cycles come due at about 333 a second; whatever is not set here keeps its default.
SoakParams SoakParams::quick() {
  SoakParams params;
  params.cycles = 3'000;
  params.minSeconds = 9;
  params.timeLimitSeconds = 60;
  params.settleSeconds = 10;
  return params;
}

SoakResult runSoak(const SoakTarget& target, const SoakParams& params) {
  SoakResult result;
  result.record.set("cycles", static_cast<std::int64_t>(params.cycles))
      .set("churners", static_cast<std::int64_t>(params.churners))
      .set("healthy_clients", static_cast<std::int64_t>(params.healthyClients));
  // Must come before the first connection, or descriptors the relay opens for the soak would pass
  // as its normal state.
  const ProcessFigures before = processFigures(target.pid);

  std::string failure;
  auto healthy = connectHealthy(target, params, failure);
  // Tried only when the healthy clients are in place; -1 otherwise, so there is no socket to close
  // on the early return.
  const int floodFd = failure.empty() ? connectLoopback(target.port, kConnectLimit) : -1;
  if (!failure.empty() || floodFd < 0) {
    result.failures.push_back(failure.empty() ? "the flooder could not connect" : failure);
    result.record.set("ok", false).set("failures", Raw{jsonList(result.failures)});
    return result;
  }
  // Owns floodFd from here on, and closes it.
  Flooder flooder(floodFd, kFloodSender, params.floodBurstBytes, Millis(params.floodPauseMs));
  const Churned churned = churn(target, params, healthy, flooder);
  const Sent sent = whatWasSent(churned, healthy, flooder);
  const double settleMs = waitForLinesOnTheWay(healthy, sent, params.settleSeconds);
  // Closed before the process is compared, since each open connection still costs the relay a
  // descriptor. It also ends the reading, so the trackers no longer change when whatArrived() goes
  // through them.
  for (auto& client : healthy) client->close();
  flooder.close();
  const Arrived received = whatArrived(healthy, sent);

  // The relay must give back every descriptor and thread it took.
  const auto baselineStart = Clock::now();
  // Polled, because the relay may need a moment to notice the closed connections and let go of
  // them.
  const bool backToBaseline =
      waitUntil([&] { return backAsBefore(before, processFigures(target.pid)); }, params.settleSeconds);
  const double baselineMs = std::chrono::duration<double, std::milli>(Clock::now() - baselineStart).count();
  // Read afresh for the report, so it also holds figures when the wait ran out.
  const ProcessFigures after = processFigures(target.pid);

  result.failures = failedChecks(params, churned, received, backToBaseline, before, after);
  const ChurnCounts& c = churned.total;
  // The counts by kind are taken by position, in the order of Cycle. Descriptors that went away
  // since the start are listed as fds_gone without failing the soak.
  result.record.set("cycles_done", count(c.done))
      .set("clean_closes", count(c.byKind[0]))
      .set("resets", count(c.byKind[1]))
      .set("mid_line_closes", count(c.byKind[2]))
      .set("overlong_lines", count(c.byKind[3]))
      .set("one_shots", count(c.byKind[4]))
      .set("churn_s", churned.seconds)
      .set("cycles_per_s", static_cast<double>(c.done) / churned.seconds)
      .set("connect_failures", count(c.connectFailures + churned.stalledConnectFailures))
      .set("clean_closes_unanswered", count(c.cleanUnanswered))
      .set("overlong_not_ended", count(c.overlongNotEnded))
      .set("healthy_lines_sent", count(std::accumulate(sent.healthy.begin(), sent.healthy.end(), std::uint64_t{0})))
      .set("lost", count(received.lost))
      .set("duplicated", count(received.duplicated))
      .set("reordered", count(received.reordered))
      .set("foreign", count(received.foreign))
      .set("healthy_dropped", count(received.healthyDropped))
      .set("flood_lines", count(sent.flood))
      .set("flood_lost", count(received.floodLost))
      .set("flooder_dropped", !sent.floodWhole)
      .set("one_shot_sent", count(c.oneShotSent))
      .set("one_shot_lost", count(received.oneShotLost))
      .set("stalled_came", count(churned.stalledCame))
      .set("stalled_dropped", count(churned.stalledDropped))
      .set("settle_ms", settleMs)
      .setOptional("healthy_p50_ms", percentile(received.latencies, 0.50))
      .setOptional("healthy_p99_ms", percentile(received.latencies, 0.99))
      .setOptional("healthy_max_ms", percentile(received.latencies, 1.0))
      .setOptional("fds_before", asNumber(before.descriptors()))
      .setOptional("fds_after", asNumber(after.descriptors()))
      .set("fds_gone", Raw{jsonList(missingFrom(before.targets(), after.targets()))})
      .setOptional("threads_before", asNumber(before.threads))
      .setOptional("threads_after", asNumber(after.threads))
      .set("baseline_after_ms", baselineMs)
      .setOptional("rss_before_kib", asNumber(before.rssKiB))
      .setOptional("rss_after_kib", asNumber(after.rssKiB))
      .set("ok", result.failures.empty())
      .set("failures", Raw{jsonList(result.failures)});
  return result;
}

}  // namespace bench
