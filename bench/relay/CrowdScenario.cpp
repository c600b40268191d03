// A crowd of senders and one reader that cannot keep up with all of them:
// the chat's other readers should see its lines flow in every second, and a
// light sender's lines arrive as quickly as ever, whatever the slow reader
// makes of it. Like the others it reports figures and judges nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
constexpr std::uint32_t kLightSender = 0xfff1;  // a few lines a second
constexpr Millis kLightEvery{250};
constexpr Millis kTick{5};  // every sender sends one line a tick at most

// What the fast reader (client 0 of the pool) saw: the crowd's lines it got
// in each second of the run, and the latency of every line, the light
// sender's apart.
class FastReaderWatch : public LineObserver {
 public:
  FastReaderWatch(std::size_t seconds, int workers) : perSecond_(seconds), all_(workers), light_(workers) {}
  void start(std::int64_t ns) { startNs_.store(ns); }
  void onLine(Client& client, const LineId& id, std::int64_t arrivedNs, int worker) override {
    if (client.index() != 0) return;
    const std::int64_t start = startNs_.load();
    if (start == 0 || id.sentNs < start) return;  // the settling probe
    const auto second = static_cast<std::size_t>((arrivedNs - start) / 1'000'000'000);
    if (second < perSecond_.size() && id.sender != kLightSender)
      perSecond_[second].fetch_add(1, std::memory_order_relaxed);
    (id.sender == kLightSender ? light_ : all_)[worker].push_back(arrivedNs - id.sentNs);
  }
  // Read once the traffic has ended.
  std::string perSecond() const {
    std::string out = "[";
    for (const auto& n : perSecond_) out += (out.size() > 1 ? ", " : "") + std::to_string(n.load());
    return out + "]";
  }
  std::size_t secondsWithout() const {
    return static_cast<std::size_t>(std::count_if(perSecond_.begin(), perSecond_.end(),
                                                  [](const auto& n) { return n.load() == 0; }));
  }
  static std::vector<std::int64_t> joined(const std::vector<std::vector<std::int64_t>>& perWorker) {
    std::vector<std::int64_t> out;
    for (const auto& samples : perWorker) out.insert(out.end(), samples.begin(), samples.end());
    return out;
  }
  std::vector<std::int64_t> all() const {
    auto out = joined(all_);
    const auto light = joined(light_);
    out.insert(out.end(), light.begin(), light.end());
    return out;
  }
  std::vector<std::int64_t> light() const { return joined(light_); }

 private:
  std::atomic<std::int64_t> startNs_{0};
  std::vector<std::atomic<std::uint64_t>> perSecond_;
  std::vector<std::vector<std::int64_t>> all_, light_;  // per worker
};

// A line from `from`, until the fast reader has it: then the target lists
// the whole pool (and the slow reader, connected before it).
bool settled(ClientPool& pool, Client& from) {
  const std::uint64_t before = pool.client(0).bytes.load();
  if (!pool.sendLine(from, {kLightSender, 0, 1})) return false;
  return waitUntil([&] { return pool.client(0).bytes.load() >= before + kLineBytes; }, 5.0);
}

}  // namespace

// One reader takes crowdSlowReaderBytes once a second (enough for the
// progress rule, not for the chat); crowdSenders senders send
// crowdLinesPerSecond lines each for crowdSeconds, reading the chat fast; a
// light sender sends four lines a second; a fast reader only reads.
// Reported: the seconds of the run in which the fast reader got no line of
// the crowd's (the light sender's do not count there),
// the lines it got of those sent, the p99 of all lines and of the light
// sender's at it, and what became of the slow reader.
Record runCrowd(const Target& target, const Params& params) {
  Record record("crowd");
  record.set("senders", static_cast<std::int64_t>(params.crowdSenders))
      .set("lines_per_s_each", static_cast<std::int64_t>(params.crowdLinesPerSecond))
      .set("seconds", params.crowdSeconds)
      .set("slow_reader_bytes_per_s", static_cast<std::int64_t>(params.crowdSlowReaderBytes));
  const int slowFd = connectClient(target, kConnectLimit);
  if (slowFd < 0) return record.set("complete", false);
  PacedReader slow(slowFd, Millis(1000), params.crowdSlowReaderBytes, LineTracker(target.wire.protocol()));
  const auto seconds = static_cast<std::size_t>(params.crowdSeconds);
  FastReaderWatch watch(seconds, params.workers);
  ClientPool pool(target.port, params.workers, &watch, target.wire);
  const std::size_t light = 1, firstSender = 2;  // client 0 is the fast reader
  const ConnectReport report = pool.connect(firstSender + params.crowdSenders);
  if (report.connected < firstSender + params.crowdSenders || !settled(pool, pool.client(light)))
    return record.set("connected", static_cast<std::int64_t>(report.connected)).set("complete", false);
  slow.start();
  DropWatch slowWatch(target.port, localPortOf(slow.fd()), params.crowdSeconds + 10, 20ms);

  Client& fast = pool.client(0);
  const std::uint64_t before = fast.lines.load();
  const std::int64_t start = nowNs();
  watch.start(start);
  const auto ticks = static_cast<std::uint64_t>(params.crowdSeconds * 1000 / static_cast<double>(kTick.count()));
  const std::uint64_t everyTicks = std::max<std::uint64_t>(1, 1000 / params.crowdLinesPerSecond / kTick.count());
  const std::uint64_t lightTicks = static_cast<std::uint64_t>(kLightEvery / kTick);
  std::vector<std::uint32_t> seq(params.crowdSenders, 0);
  std::uint32_t lightSeq = 1;
  std::uint64_t sent = 0, notTaken = 0;
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(next);
    next += kTick;
    const std::int64_t now = nowNs();
    if (tick % everyTicks == 0) {
      for (std::size_t i = 0; i < params.crowdSenders; ++i) {
        const auto sender = static_cast<std::uint32_t>(i + 1);
        if (pool.sendLine(pool.client(firstSender + i), {sender, seq[i], now})) {
          ++seq[i];
          ++sent;
        } else {
          ++notTaken;
        }
      }
    }
    if (tick % lightTicks == 0 && pool.sendLine(pool.client(light), {kLightSender, lightSeq, now})) {
      ++lightSeq;
      ++sent;
    }
  }
  const std::int64_t sendingEnded = nowNs();
  waitUntil([&] { return fast.lines.load() - before >= sent || !fast.open.load(); }, 10.0);
  const std::uint64_t got = fast.lines.load() - before;
  slowWatch.stop();
  const std::int64_t dropped = slowWatch.droppedNs();
  std::uint64_t slowLines = 0;
  slow.withTracker([&](const LineTracker& t) {
    slowLines = t.lines();
    return 0;
  });
  const auto lightLatencies = watch.light();
  return record.set("lines_sent", static_cast<std::int64_t>(sent))
      .set("lines_not_taken_by_target", static_cast<std::int64_t>(notTaken))
      .set("fast_lines", static_cast<std::int64_t>(got))
      .set("fast_seconds_without_line", static_cast<std::int64_t>(watch.secondsWithout()))
      .set("fast_lines_each_second", Raw{watch.perSecond()})
      .setOptional("fast_p50_ms", percentile(watch.all(), 0.50))
      .setOptional("fast_p99_ms", percentile(watch.all(), 0.99))
      .set("light_lines", static_cast<std::int64_t>(lightLatencies.size()))
      .setOptional("light_p99_ms", percentile(lightLatencies, 0.99))
      .set("sending_s", secondsSince(start, sendingEnded))
      .set("slow_dropped", dropped != 0 || slow.ended.load())
      .setOptional("slow_dropped_after_s", dropped ? std::optional(secondsSince(start, dropped)) : std::nullopt)
      .set("slow_lines", static_cast<std::int64_t>(slowLines))
      .set("complete", true);
}

}  // namespace bench
