#include "bench/soak/Soak.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include "bench/relay/LineFormat.h"
#include "bench/relay/LineTracker.h"
#include "bench/relay/ProcStats.h"
#include "bench/relay/RawSocket.h"
#include "bench/relay/ThreadedClients.h"
#include "protocol/Protocol.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sender numbers: healthy clients count from 0; one-shot lines come from a
// connection each and carry their churner's number, so they have no order.
constexpr std::uint32_t kFloodSender = 0x0100;
constexpr std::uint32_t kOneShotSender = 0x8000;  // + churner
constexpr std::uint32_t kProbeSender = 0xfff0;
constexpr std::uint32_t kFirstUnordered = kOneShotSender;

constexpr Millis kConnectLimit{10'000};
constexpr Millis kSendLimit{5'000};
constexpr Millis kEndLimit{5'000};
constexpr Millis kFloodBurstLimit{60'000};
// A small window, so that a reader that stops is soon a stalled one.
constexpr int kStalledReceiveBuffer = 4096;
constexpr std::size_t kOverlongBytes = protocol::kMaxLineLength + 16;

std::string lineText(const LineId& id) {
  std::string line(kLineBytes, '\0');
  formatLine(line.data(), id);
  return line;
}

// Sleeps `total` in short steps; returns early (false) once `stop` is set.
bool sleepUnless(const std::atomic<bool>& stop, Millis total) {
  const auto end = Clock::now() + total;
  while (Clock::now() < end) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, end - Clock::now()));
  }
  return !stop.load();
}

bool waitUntil(const std::function<bool()>& done, double limitSeconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(limitSeconds);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<double> percentileMs(std::vector<std::int64_t> values, double q) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return static_cast<double>(values[std::clamp<std::size_t>(rank, 1, values.size()) - 1]) / 1e6;
}

// What the churners and the stalled reader look at to know when to stop.
struct Phase {
  std::atomic<bool> stopChurn{false};
};

// A reader that connects and never reads, again and again.
class StalledReaders {
 public:
  StalledReaders(const SoakTarget& target, const SoakParams& params, const Phase& phase)
      : target_(target), hold_(params.stalledHoldMs), pause_(params.stalledPauseMs), phase_(phase) {}
  ~StalledReaders() {
    if (thread_.joinable()) thread_.join();
  }
  void start() { thread_ = std::thread([this] { run(); }); }
  void join() { thread_.join(); }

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
        if (tcpEstablished(target_.port, localPortOf(fd)) == false) droppedByRelay.fetch_add(1);
        closeWithReset(fd);
      }
      sleepUnless(phase_.stopChurn, pause_);
    }
  }

  SoakTarget target_;
  Millis hold_, pause_;
  const Phase& phase_;
  std::thread thread_;
};

enum class Cycle { CleanClose, Reset, MidLine, Overlong, OneShot };
constexpr int kCycleKinds = 5;

struct ChurnCounts {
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
  void run() {
    const auto step = std::chrono::duration<double>(params_.minSeconds / static_cast<double>(params_.cycles));
    const auto limit = start_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(params_.timeLimitSeconds));
    for (std::uint64_t k = static_cast<std::uint64_t>(index_); k < params_.cycles;
         k += static_cast<std::uint64_t>(params_.churners)) {
      if (phase_.stopChurn.load() || Clock::now() >= limit) break;
      std::this_thread::sleep_until(start_ + std::chrono::duration_cast<Clock::duration>(step * static_cast<double>(k)));
      const auto kind = static_cast<Cycle>(k % kCycleKinds);
      ++counts_.byKind[static_cast<std::size_t>(kind)];
      runCycle(kind, k);
      ++counts_.done;
    }
  }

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
        sendAll(fd, "M-no-end-of-line-" + std::to_string(k), kSendLimit);
        ::close(fd);
        return;
      case Cycle::Overlong:
        sendAll(fd, std::string(kOverlongBytes, 'x'), kSendLimit);  // fails once the relay has closed
        if (!drainToEnd(fd, kEndLimit)) ++counts_.overlongNotEnded;
        ::close(fd);
        return;
      case Cycle::OneShot:
        // What `printf 'line\r\n' | nc -q0 relay 1234` does: one line, then close.
        if (sendAll(fd, lineText({oneShotSender(), static_cast<std::uint32_t>(counts_.oneShotSent), nowNs()}),
                    kSendLimit)) {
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

std::string jsonList(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (const auto& text : texts) {
    if (list.size() > 1) list += ", ";
    list += jsonString(text);
  }
  list += "]";
  return list;
}

struct ProcessFigures {
  std::optional<std::int64_t> descriptors, threads, rssKiB;
};

ProcessFigures processFigures(pid_t pid) { return {openDescriptors(pid), threadCount(pid), residentKiB(pid)}; }

std::optional<double> asNumber(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// Connects the healthy clients and makes sure the relay lists every one of
// them before any counted line is sent: probe lines from the first go out
// until each has seen one.
std::vector<std::unique_ptr<PromptClient>> connectHealthy(const SoakTarget& target, const SoakParams& params,
                                                          std::string& failure) {
  std::vector<std::unique_ptr<PromptClient>> healthy;
  for (int i = 0; i < params.healthyClients; ++i) {
    const int fd = connectLoopback(target.port, kConnectLimit);
    if (fd < 0) {
      failure = "a healthy client could not connect";
      return healthy;
    }
    LineTracker tracker(kFirstUnordered);
    for (int s = 0; s < params.healthyClients; ++s) tracker.timeSender(static_cast<std::uint32_t>(s));
    healthy.push_back(std::make_unique<PromptClient>(fd, static_cast<std::uint32_t>(i),
                                                     Millis(params.healthyIntervalMs), std::move(tracker)));
  }
  std::vector<bool> listed(healthy.size(), false);
  for (std::uint32_t probe = 0; probe < 100; ++probe) {
    sendAll(healthy[0]->fd(), lineText({kProbeSender, probe, nowNs()}), kSendLimit);
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < healthy.size(); ++i) {
      healthy[i]->readNow();
      listed[i] = healthy[i]->withTracker([&](const LineTracker& t) { return t.received(kProbeSender, probe + 1) > 0; });
    }
    if (std::all_of(listed.begin(), listed.end(), [](bool b) { return b; })) return healthy;
  }
  failure = "the relay did not list every healthy client";
  return healthy;
}

}  // namespace

SoakParams SoakParams::full() { return SoakParams{}; }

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
  Record& record = result.record;
  record.set("cycles", static_cast<std::int64_t>(params.cycles))
      .set("churners", static_cast<std::int64_t>(params.churners))
      .set("healthy_clients", static_cast<std::int64_t>(params.healthyClients));
  std::vector<std::string>& failures = result.failures;
  const ProcessFigures before = processFigures(target.pid);

  Phase phase;
  std::string failure;
  auto healthy = connectHealthy(target, params, failure);
  const int floodFd = failure.empty() ? connectLoopback(target.port, kConnectLimit) : -1;
  if (!failure.empty() || floodFd < 0) {
    failures.push_back(failure.empty() ? "the flooder could not connect" : failure);
    record.set("ok", false).set("failures", Raw{jsonList(failures)});
    return result;
  }
  Flooder flooder(floodFd, kFloodSender, params.floodBurstBytes, Millis(params.floodPauseMs));
  StalledReaders stalled(target, params, phase);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Churner>> churners;
  for (int i = 0; i < params.churners; ++i) churners.push_back(std::make_unique<Churner>(i, target, params, phase, start));

  for (auto& client : healthy) client->start();
  flooder.start();
  stalled.start();
  for (auto& churner : churners) churner->start();

  for (auto& churner : churners) churner->join();
  const double churnSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase.stopChurn.store(true);
  stalled.join();
  for (auto& client : healthy) client->stopSending();
  flooder.stopSending();
  waitUntil([&] { return flooder.sendingDone.load(); }, kFloodBurstLimit.count() / 1000.0);

  ChurnCounts total;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> oneShots;  // sender, lines sent
  for (const auto& churner : churners) {
    const ChurnCounts& c = churner->counts();
    for (int k = 0; k < kCycleKinds; ++k) total.byKind[static_cast<std::size_t>(k)] += c.byKind[static_cast<std::size_t>(k)];
    total.done += c.done;
    total.connectFailures += c.connectFailures;
    total.cleanUnanswered += c.cleanUnanswered;
    total.overlongNotEnded += c.overlongNotEnded;
    total.oneShotSent += c.oneShotSent;
    total.oneShotSendFailures += c.oneShotSendFailures;
    oneShots.emplace_back(churner->oneShotSender(), c.oneShotSent);
  }
  std::vector<std::uint64_t> healthySent;
  for (auto& client : healthy) healthySent.push_back(client->sent.load());
  const bool floodWhole = !flooder.dropped.load();
  const std::uint64_t floodSent = flooder.linesSent.load();

  // Everything sent must arrive: wait, bounded, for the lines on the way.
  const auto hasAll = [&](const LineTracker& t) {
    for (std::size_t s = 0; s < healthySent.size(); ++s)
      if (t.received(static_cast<std::uint32_t>(s), healthySent[s]) != healthySent[s]) return false;
    for (const auto& [sender, sent] : oneShots)
      if (t.received(sender, sent) != sent) return false;
    return !floodWhole || t.received(kFloodSender, floodSent) == floodSent;
  };
  const auto settleStart = Clock::now();
  waitUntil([&] {
    return std::all_of(healthy.begin(), healthy.end(), [&](auto& c) { return c->dropped.load() || c->withTracker(hasAll); });
  }, params.settleSeconds);
  const double settleMs = std::chrono::duration<double, std::milli>(Clock::now() - settleStart).count();
  for (auto& client : healthy) client->close();
  flooder.close();

  std::uint64_t lost = 0, floodLost = 0, duplicated = 0, reordered = 0, foreign = 0, dropped = 0;
  std::vector<std::int64_t> latencies;
  for (auto& client : healthy) {
    dropped += client->dropped.load() || client->sendFailed.load() ? 1 : 0;
    client->withTracker([&](const LineTracker& t) {
      for (std::size_t s = 0; s < healthySent.size(); ++s) lost += t.missing(static_cast<std::uint32_t>(s), healthySent[s]);
      if (floodWhole) floodLost += t.missing(kFloodSender, floodSent);
      duplicated += t.duplicated();
      reordered += t.reordered();
      foreign += t.foreign();
      for (const auto& [sent, latency] : t.latencies()) latencies.push_back(latency);
      return 0;
    });
  }
  std::uint64_t oneShotLost = 0;
  for (const auto& [sender, sent] : oneShots) {
    for (std::uint64_t seq = 0; seq < sent; ++seq) {
      const bool everywhere = std::all_of(healthy.begin(), healthy.end(), [&, s = sender](auto& c) {
        return c->withTracker([&](const LineTracker& t) { return t.saw(s, seq); });
      });
      oneShotLost += everywhere ? 0 : 1;
    }
  }

  // The relay must give back every descriptor and thread it took.
  const auto atBaseline = [&] {
    const ProcessFigures now = processFigures(target.pid);
    return now.descriptors == before.descriptors && now.threads == before.threads;
  };
  const auto baselineStart = Clock::now();
  const bool backToBaseline = waitUntil(atBaseline, params.settleSeconds);
  const double baselineMs = std::chrono::duration<double, std::milli>(Clock::now() - baselineStart).count();
  const ProcessFigures after = processFigures(target.pid);

  const auto count = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  const auto mustBeZero = [&](const char* what, std::uint64_t value) {
    if (value != 0) failures.push_back(std::string(what) + ": " + std::to_string(value));
  };
  mustBeZero("healthy lines lost", lost);
  mustBeZero("flood lines lost at healthy clients", floodLost);
  mustBeZero("lines duplicated", duplicated);
  mustBeZero("lines reordered", reordered);
  mustBeZero("foreign lines (relayed pieces of bad lines)", foreign);
  mustBeZero("one-shot lines lost", oneShotLost);
  mustBeZero("one-shot lines that could not be sent", total.oneShotSendFailures);
  mustBeZero("healthy clients dropped", dropped);
  mustBeZero("connects that failed", total.connectFailures + stalled.connectFailures.load());
  mustBeZero("overlong senders the relay kept", total.overlongNotEnded);
  mustBeZero("cycles not run within the time limit", params.cycles - total.done);
  if (!backToBaseline) {
    failures.push_back("descriptors/threads not back to baseline within " + std::to_string(params.settleSeconds) +
                       " s: " + std::to_string(after.descriptors.value_or(-1)) + "/" +
                       std::to_string(after.threads.value_or(-1)) + " against " +
                       std::to_string(before.descriptors.value_or(-1)) + "/" + std::to_string(before.threads.value_or(-1)));
  }

  record.set("cycles_done", count(total.done))
      .set("clean_closes", count(total.byKind[0]))
      .set("resets", count(total.byKind[1]))
      .set("mid_line_closes", count(total.byKind[2]))
      .set("overlong_lines", count(total.byKind[3]))
      .set("one_shots", count(total.byKind[4]))
      .set("churn_s", churnSeconds)
      .set("cycles_per_s", static_cast<double>(total.done) / churnSeconds)
      .set("connect_failures", count(total.connectFailures + stalled.connectFailures.load()))
      .set("clean_closes_unanswered", count(total.cleanUnanswered))
      .set("overlong_not_ended", count(total.overlongNotEnded))
      .set("healthy_lines_sent", count(std::accumulate(healthySent.begin(), healthySent.end(), std::uint64_t{0})))
      .set("lost", count(lost))
      .set("duplicated", count(duplicated))
      .set("reordered", count(reordered))
      .set("foreign", count(foreign))
      .set("healthy_dropped", count(dropped))
      .set("flood_lines", count(floodSent))
      .set("flood_lost", count(floodLost))
      .set("flooder_dropped", flooder.dropped.load())
      .set("one_shot_sent", count(total.oneShotSent))
      .set("one_shot_lost", count(oneShotLost))
      .set("stalled_came", count(stalled.came.load()))
      .set("stalled_dropped", count(stalled.droppedByRelay.load()))
      .set("settle_ms", settleMs)
      .setOptional("healthy_p50_ms", percentileMs(latencies, 0.50))
      .setOptional("healthy_p99_ms", percentileMs(latencies, 0.99))
      .setOptional("healthy_max_ms", percentileMs(latencies, 1.0))
      .setOptional("fds_before", asNumber(before.descriptors))
      .setOptional("fds_after", asNumber(after.descriptors))
      .setOptional("threads_before", asNumber(before.threads))
      .setOptional("threads_after", asNumber(after.threads))
      .set("baseline_after_ms", baselineMs)
      .setOptional("rss_before_kib", asNumber(before.rssKiB))
      .setOptional("rss_after_kib", asNumber(after.rssKiB))
      .set("ok", failures.empty())
      .set("failures", Raw{jsonList(failures)});
  return result;
}

}  // namespace bench
