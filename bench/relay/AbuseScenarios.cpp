// The scenarios of a relay under abuse: a flood among slow readers, a burst
// of connects, a shutdown while clients are stalled, and connect/close
// churn. Like the others they report figures and judge nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/relay/ClientPool.h"
#include "bench/relay/LineTracker.h"
#include "bench/relay/RawSocket.h"
#include "bench/relay/ScenarioTools.h"
#include "bench/relay/Scenarios.h"
#include "bench/relay/ThreadedClients.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr Millis kConnectLimit{10'000};
constexpr std::uint32_t kFloodSender = 1;
constexpr std::uint32_t kHealthySender = 2;
constexpr std::uint32_t kProbeSender = 0xfff0;  // presence only: see LineTracker
constexpr std::uint32_t kBurstSender = 0x2000;
// The chat window's pace: one receive of at most this much every 300 ms.
constexpr Millis kWindowPoll{300};
constexpr std::size_t kWindowReceive = 32768;
// A small window, so that a reader that stops is soon a stalled one.
constexpr int kSmallReceiveBuffer = 4096;

std::optional<double> optionalMs(std::int64_t startNs, std::int64_t endNs) {
  if (endNs == 0) return std::nullopt;
  return toMs(endNs - startNs);
}

std::int64_t count(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// ---- flood ------------------------------------------------------------------

struct FloodCast {
  std::vector<std::unique_ptr<PacedReader>> paced;
  int stalled = -1;
  std::unique_ptr<PacedReader> trickler;
  std::unique_ptr<PromptClient> healthy;
  std::unique_ptr<Flooder> flooder;

  ~FloodCast() {
    if (stalled >= 0) ::close(stalled);
  }
};

// Connects the cast in list order: the paced readers first, so that every
// broadcast meets them before the rest.
bool connectFloodCast(const Target& target, const Params& params, FloodCast& cast) {
  for (int i = 0; i < 2; ++i) {
    const int fd = connectClient(target, kConnectLimit);
    if (fd < 0) return false;
    LineTracker tracker(target.wire.protocol());
    tracker.timeSender(kHealthySender);
    cast.paced.push_back(std::make_unique<PacedReader>(fd, kWindowPoll, kWindowReceive, std::move(tracker)));
  }
  cast.stalled = connectClient(target, kConnectLimit, kSmallReceiveBuffer);
  const int trickle = connectClient(target, kConnectLimit, kSmallReceiveBuffer);
  if (cast.stalled < 0 || trickle < 0) return false;
  cast.trickler = std::make_unique<PacedReader>(trickle, Millis(1000), 1, LineTracker(target.wire.protocol()));
  const int healthy = connectClient(target, kConnectLimit);
  if (healthy < 0) return false;
  LineTracker tracker(target.wire.protocol());
  tracker.timeSender(kHealthySender);
  cast.healthy = std::make_unique<PromptClient>(healthy, kHealthySender, Millis(1000), std::move(tracker));
  const int flood = connectClient(target, kConnectLimit);
  if (flood < 0) return false;
  cast.flooder = std::make_unique<Flooder>(flood, kFloodSender, params.floodBytes, Millis(0), 1, target.wire.protocol());
  return true;
}

// Probe lines from the healthy sender until the last one connected before
// it, the second paced reader, has one: then the target lists everybody.
bool floodCastListed(FloodCast& cast, const Target& target) {
  const int fd = cast.healthy->fd();
  for (std::uint32_t probe = 0; probe < 20; ++probe) {
    sendAll(fd, target.wire.lineText({kProbeSender, probe, nowNs()}), 2000ms);
    std::this_thread::sleep_for(target.echoes ? 50ms : 100ms);
    std::size_t got = 0;
    char buffer[4096];
    receiveSome(cast.paced[1]->fd(), buffer, sizeof buffer, 500ms, got);
    if (got == 0) continue;
    // The target's own frames (a greeting's answer) may come first.
    const bool listed = cast.paced[1]->withTracker([&](LineTracker& t) {
      t.consume(buffer, got, nowNs());
      return t.received(kProbeSender, probe + 1) > 0;
    });
    if (listed) return true;
  }
  return false;
}

std::uint64_t pacedMissing(PacedReader& reader, std::uint64_t floodLines, std::uint64_t healthyLines) {
  return reader.withTracker([&](const LineTracker& t) {
    return t.missing(kFloodSender, floodLines) + t.missing(kHealthySender, healthyLines);
  });
}

}  // namespace

// Two chat windows reading at their designed pace, a stalled reader, a
// trickler (a byte a second) and a healthy sender (a line a second), while
// one raw client sends one flood of floodBytes and reads its echoes fast.
// The flood should reach the paced readers whole; the stalled reader and
// the trickler should be dropped.
Record runFlood(const Target& target, const Params& params) {
  Record record("flood");
  record.set("flood_bytes", count(params.floodBytes));
  FloodCast cast;
  if (!connectFloodCast(target, params, cast) || !floodCastListed(cast, target)) return record.set("complete", false);
  for (auto& reader : cast.paced) reader->start();
  cast.trickler->start();
  DropWatch stalledWatch(target.port, localPortOf(cast.stalled), params.floodLimitSeconds + 10, 20ms);
  DropWatch tricklerWatch(target.port, localPortOf(cast.trickler->fd()), params.floodLimitSeconds + 10, 20ms);

  const std::int64_t start = nowNs();
  cast.healthy->start();
  cast.flooder->start();
  const double limit = params.floodLimitSeconds;
  waitUntil([&] { return cast.flooder->sendingDone.load(); }, limit);
  const std::uint64_t floodLines = cast.flooder->linesSent.load();
  // The flood has reached a paced reader when it holds every flood line,
  // or will never: the target dropped it.
  const auto reached = [&](PacedReader& r) {
    return r.ended.load() || r.withTracker([&](const LineTracker& t) { return t.received(kFloodSender, floodLines) == floodLines; });
  };
  const bool floodArrived = waitUntil([&] {
    return cast.flooder->sendingDone.load() && std::all_of(cast.paced.begin(), cast.paced.end(), [&](auto& r) { return reached(*r); });
  }, limit - secondsSince(start, nowNs()));
  const std::int64_t arrivedNs = nowNs();
  // Two more healthy lines after the flood, then all must be there.
  const std::uint64_t healthyTarget = cast.healthy->sent.load() + 2;
  waitUntil([&] { return cast.healthy->sent.load() >= healthyTarget || cast.healthy->sendFailed.load(); }, 3.0);
  cast.healthy->stopSending();
  const std::uint64_t healthyLines = cast.healthy->sent.load();
  waitUntil([&] {
    return std::all_of(cast.paced.begin(), cast.paced.end(),
                       [&](auto& r) { return r->ended.load() || pacedMissing(*r, floodLines, healthyLines) == 0; });
  }, std::max(2.0, limit - secondsSince(start, nowNs())));
  waitUntil([&] { return stalledWatch.droppedNs() != 0 && tricklerWatch.droppedNs() != 0; }, 3.0);
  stalledWatch.stop();
  tricklerWatch.stop();

  std::uint64_t lost = 0, foreign = 0, dropped = 0;
  std::vector<std::int64_t> atPaced;
  for (auto& reader : cast.paced) {
    lost += pacedMissing(*reader, floodLines, healthyLines);
    dropped += reader->ended.load() ? 1 : 0;
    reader->withTracker([&](const LineTracker& t) {
      foreign += t.foreign();
      for (const auto& [sent, latency] : t.latencies()) atPaced.push_back(latency);
      return 0;
    });
  }
  std::vector<std::int64_t> atSender;
  std::uint64_t echoed = 0;
  cast.healthy->withTracker([&](const LineTracker& t) {
    for (const auto& [sent, latency] : t.latencies()) atSender.push_back(latency);
    echoed = t.received(kHealthySender, healthyLines);
    return 0;
  });
  const std::size_t echoesMissing = target.echoes ? healthyLines - echoed : 0;
  return record.set("flood_lines", count(floodLines))
      .setOptional("flood_sent_s", cast.flooder->sendingDone.load()
                                       ? std::optional(secondsSince(start, cast.flooder->sendingDoneNs.load()))
                                       : std::nullopt)
      .setOptional("flood_to_paced_s", floodArrived && dropped == 0 ? std::optional(secondsSince(start, arrivedNs)) : std::nullopt)
      .set("healthy_lines", count(healthyLines))
      .setOptional("healthy_p50_ms", target.echoes ? percentile(atSender, 0.50, echoesMissing) : std::nullopt)
      .setOptional("healthy_p99_ms", target.echoes ? percentile(atSender, 0.99, echoesMissing) : std::nullopt)
      .setOptional("healthy_p99_at_paced_ms", percentile(atPaced, 0.99))
      .set("paced_lost", count(lost))
      .set("paced_dropped", count(dropped))
      .set("paced_every_line", lost == 0 && dropped == 0)
      .set("paced_foreign", count(foreign))
      .set("stalled_dropped", stalledWatch.droppedNs() != 0)
      .setOptional("stalled_dropped_after_ms", optionalMs(start, stalledWatch.droppedNs()))
      .set("trickler_dropped", tricklerWatch.droppedNs() != 0)
      .setOptional("trickler_dropped_after_ms", optionalMs(start, tricklerWatch.droppedNs()))
      .set("flooder_dropped", cast.flooder->dropped.load())
      .set("complete", floodArrived);
}

// burstClients clients start connecting at the same moment, and each sends
// one line as soon as it is connected. Served: the lines that reached an
// observer connected before, within the limit.
Record runBurst(const Target& target, const Params& params) {
  Record record("burst");
  record.set("clients", count(params.burstClients));
  std::vector<std::int64_t> arrivedNs(params.burstClients, 0);
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::int64_t> lastNs{0};
  struct Observer : LineObserver {
    std::vector<std::int64_t>* arrived;
    std::atomic<std::uint64_t>* served;
    std::atomic<std::int64_t>* last;
    void onLine(Client& client, const LineId& id, std::int64_t now, int) override {
      if (client.index() != 0 || id.sender != kBurstSender || id.seq >= arrived->size() || (*arrived)[id.seq]) return;
      (*arrived)[id.seq] = now;  // client 0 is read by one worker only
      last->store(now);
      served->fetch_add(1);
    }
  } observer;
  observer.arrived = &arrivedNs;
  observer.served = &served;
  observer.last = &lastNs;
  ClientPool pool(target.port, params.workers, &observer, target.wire);
  const ConnectReport first = pool.connect(1);
  if (first.connected != 1) return record.set("complete", false);
  std::this_thread::sleep_for(200ms);  // listed before the burst

  const std::int64_t start = nowNs();
  std::uint32_t seq = 0;
  std::uint64_t sendFailures = 0;
  const ConnectReport report = pool.connectAtOnce(params.burstClients, params.burstLimitSeconds, [&](Client& client) {
    if (!pool.sendLine(client, {kBurstSender, seq++, nowNs()})) ++sendFailures;
  });
  const double left = params.burstLimitSeconds - secondsSince(start, nowNs());
  const bool all = waitUntil([&] { return served.load() >= params.burstClients; }, std::max(0.0, left));
  record.set("connected", count(report.connected))
      .set("refused", count(report.refused))
      .set("failed", count(report.failed))
      .set("send_failures", count(sendFailures));
  return record.set("connect_s", report.seconds)
      .set("served", count(served.load()))
      .setOptional("all_served_ms", all ? std::optional(toMs(lastNs.load() - start)) : std::nullopt)
      .set("limit_s", params.burstLimitSeconds)
      .set("complete", all);
}

// churnThreads threads connect and close again and again for churnSeconds;
// then a fresh client's line must still reach an observer.
Record runChurn(const Target& target, const Params& params) {
  Record record("churn");
  record.set("threads", static_cast<std::int64_t>(params.churnThreads)).set("seconds", params.churnSeconds);
  const int observerFd = connectClient(target, kConnectLimit);
  if (observerFd < 0) return record.set("complete", false);
  PromptClient observer(observerFd, 0, Millis(0), LineTracker(target.wire.protocol()));
  observer.start();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::int64_t> connectNs;  // guarded by mutex
  std::atomic<std::uint64_t> cycles{0}, failures{0};
  const std::int64_t start = nowNs();
  std::vector<std::thread> threads;
  for (int i = 0; i < params.churnThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<std::int64_t> mine;
      while (!stop.load()) {
        const std::int64_t begin = nowNs();
        const int fd = connectLoopback(target.port, kConnectLimit);  // no greeting: connect and close
        if (fd < 0) {
          failures.fetch_add(1);
          continue;
        }
        mine.push_back(nowNs() - begin);
        ::close(fd);
        cycles.fetch_add(1);
      }
      std::lock_guard lock(mutex);
      connectNs.insert(connectNs.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(params.churnSeconds));
  stop.store(true);
  for (auto& thread : threads) thread.join();
  const double seconds = secondsSince(start, nowNs());

  // Still serving: a line from a client that connects now reaches the observer.
  bool served = false;
  const int probe = connectClient(target, kConnectLimit);
  if (probe >= 0) {
    const std::int64_t sentNs = nowNs();
    for (std::uint32_t i = 0; i < 10 && !served; ++i) {
      sendAll(probe, target.wire.lineText({kProbeSender, i, sentNs}), 2000ms);
      served = waitUntil([&] { return observer.withTracker([](const LineTracker& t) { return t.received(kProbeSender, 10) > 0; }); }, 1.0);
    }
    closeOrderly(probe, 2000ms);
  }
  observer.close();
  return record.set("cycles", count(cycles.load()))
      .set("cycles_per_s", static_cast<double>(cycles.load()) / seconds)
      .set("connect_failures", count(failures.load()))
      .setOptional("connect_p50_ms", percentile(connectNs, 0.50))
      .setOptional("connect_p99_ms", percentile(connectNs, 0.99))
      .setOptional("connect_max_ms", percentile(connectNs, 1.0))
      .set("served_after", served)
      .set("complete", true);
}

// shutdownStalled clients that never read, a healthy reader, and one raw
// client flooding until the target's writes to the stalled ones wait; then
// the target is told to end. Reports how long it took to be gone, and how
// the healthy reader saw its connection end.
Record runShutdown(const Target& target, const Params& params) {
  Record record("shutdown");
  record.set("stalled", count(params.shutdownStalled));
  if (!target.stop) return record.set("complete", false);
  std::vector<int> stalled;
  const auto closeStalled = [&] {
    for (int fd : stalled) ::close(fd);
  };
  for (std::size_t i = 0; i < params.shutdownStalled; ++i) {
    const int fd = connectClient(target, kConnectLimit, kSmallReceiveBuffer);
    if (fd >= 0) stalled.push_back(fd);
  }
  const int healthyFd = connectClient(target, kConnectLimit);
  const int flood = connectClient(target, kConnectLimit);
  if (stalled.size() != params.shutdownStalled || healthyFd < 0 || flood < 0) {
    closeStalled();
    if (healthyFd >= 0) ::close(healthyFd);
    if (flood >= 0) ::close(flood);
    return record.set("complete", false);
  }
  PromptClient healthy(healthyFd, 0, Millis(0), LineTracker(target.wire.protocol()));
  healthy.start();
  std::this_thread::sleep_for(200ms);  // listed
  // A flood that goes on until the end: the stalled clients' buffers (some
  // MiB each on loopback) fill, and every broadcast after that waits on
  // them. What the target does not take stays with the flooder.
  Flooder flooder(flood, kFloodSender, std::size_t{1} << 20, Millis(0), 0, target.wire.protocol());
  flooder.start();
  std::this_thread::sleep_for(1500ms);  // the target's writes to the stalled clients now wait

  const std::int64_t start = nowNs();
  const bool ended = target.stop(params.shutdownLimitSeconds);
  const std::int64_t endNs = nowNs();
  flooder.stopSending();
  waitUntil([&] { return healthy.dropped.load(); }, 2.0);
  const char* healthyEnd = !healthy.dropped.load() ? "open" : healthy.endedByReset.load() ? "reset" : "eof";
  healthy.close();
  flooder.close();
  closeStalled();
  return record.setOptional("shutdown_ms", ended ? std::optional(toMs(endNs - start)) : std::nullopt)
      .set("ended", ended)
      .set("limit_s", params.shutdownLimitSeconds)
      .set("healthy_end", std::string(healthyEnd))
      .set("complete", ended);
}

}  // namespace bench
