/*
 * Drives groups of loopback clients against one running target and turns what their counters and
 * observers saw into records. A scenario opens a ClientPool, connects and settles it with a probe
 * line, takes baselines, sends its traffic, waits with a bound, and only then reads the figures.
 * The pool's workers update the clients' atomics and call the observer while the scenario's own
 * thread polls, so baselines and expectations have to be set before the first line goes out. A
 * client's index in the pool doubles as its role and often as its sender number. When connecting
 * or settling fails, the record comes back early with complete set to false.
 */
#include "bench/relay/Scenarios.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/relay/ClientPool.h"
#include "bench/relay/ProcStats.h"
#include "bench/relay/ScenarioTools.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// Sender number of the lines that check that everybody is there.
constexpr std::uint32_t kProbeSender = 0xfff0;
// At this pace the 2000 lines of the full latency run take 10 s to send.
constexpr auto kTick = 5ms;  // interval of timed lines
// Also bounds the waits for the last timed line and for the flooder to finish, not only probes.
constexpr double kProbeLimitSeconds = 2.0;
constexpr double kSettleLimitSeconds = 5.0;

// A failed exchange reloads `seen`, so the loop ends either with `value` stored or with a value at
// least as large already there. Workers may therefore report arrivals of one line in any order.
// With 5 stored, a call with 3 changes nothing and a call with 8 stores 8.
void atomicMax(std::atomic<std::int64_t>& target, std::int64_t value) {
  std::int64_t seen = target.load(std::memory_order_relaxed);
  while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Clients are told apart by address, so both references must be to the pool's own objects, not
// copies. A client that was connected not to read is never counted on.
bool receivesFrom(const Target& target, const Client& receiver, const Client& sender) {
  return receiver.reads() && (target.echoes || &receiver != &sender);
}

// The kernel gives the port in network byte order; it is swapped here because DropWatch takes host
// order. On the target's side of the connection this is the remote port, which is how that side is
// found.
std::uint16_t localPort(const Client& client) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// The three counts are written before the caller judges them, so a scenario that gives up early
// still shows why.
void addConnectReport(Record& record, const ConnectReport& report) {
  record.set("connected", static_cast<std::int64_t>(report.connected))
      .set("refused", static_cast<std::int64_t>(report.refused))
      .set("failed", static_cast<std::int64_t>(report.failed));
}

// `reached` below `expected` means that the time ran out or that the line could not be sent; allMs
// is empty then.
struct ProbeResult {
  std::size_t expected = 0;
  std::size_t reached = 0;
  std::optional<double> allMs;  // send to the last receiver, when all got it
};

// One line from `from`; waits until every client that should get it has it.
// The pool must be quiet: the time of each client's latest line is the
// probe's arrival.
ProbeResult probe(ClientPool& pool, Client& from, const Target& target, std::uint32_t seq,
                  double limitSeconds = kProbeLimitSeconds) {
  // The byte counts are taken before the line is sent. Taken afterwards, they could already
  // include a fast arrival, and the wait for kLineBytes more would run into its limit.
  std::vector<std::pair<Client*, std::uint64_t>> waiting;
  for (const auto& client : pool.clients()) {
    if (receivesFrom(target, *client, from)) waiting.emplace_back(client.get(), client->bytes.load());
  }
  ProbeResult result;
  result.expected = waiting.size();
  const std::int64_t sent = nowNs();
  // If the socket does not take the line, `expected` is already set and `reached` stays 0, so
  // callers that compare the two see a failure wherever a receiver was expected.
  if (!pool.sendLine(from, {kProbeSender, seq, sent})) return result;
  const auto arrived = [&](const auto& entry) { return entry.first->bytes.load() >= entry.second + kLineBytes; };
  const bool all = waitUntil([&] { return std::all_of(waiting.begin(), waiting.end(), arrived); }, limitSeconds);
  // Counted afresh after the wait, so a probe that timed out still tells how many clients it got
  // to.
  result.reached = static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), arrived));
  if (all) {
    // Starting from the send time keeps the result at 0 or more, and gives 0 when there was nobody
    // to wait for.
    std::int64_t last = sent;
    for (const auto& entry : waiting) last = std::max(last, entry.first->lastLineNs.load());
    result.allMs = toMs(last - sent);
  }
  return result;
}

// Connects `count` clients and makes sure the target lists them all (a line
// reaches every one) before a scenario starts.
bool connectAndSettle(ClientPool& pool, const Target& target, std::size_t count, Record& record) {
  const ConnectReport report = pool.connect(count);
  addConnectReport(record, report);
  // Compares with this call's count, not the pool's size: the stalled scenario already has a
  // client in the pool when it comes here.
  if (report.connected < count) return false;
  // The newest client sends, so the line also shows that the target takes input from the
  // connection made last.
  const ProbeResult settled = probe(pool, pool.client(pool.size() - 1), target, 0, kSettleLimitSeconds);
  return settled.reached == settled.expected;
}

// Entries are matched to clients by index later on, so the pool must not grow between this call
// and the use of the baseline.
std::vector<std::uint64_t> linesNow(ClientPool& pool) {
  std::vector<std::uint64_t> lines;
  for (const auto& client : pool.clients()) lines.push_back(client->lines.load());
  return lines;
}

struct Totals {
  std::uint64_t lines = 0, malformed = 0, outOfOrder = 0;
};

// Only the lines are counted from the baseline. The malformed and out-of-order counts are taken as
// they stand in each client. `baseline` needs an entry for each client in the pool.
Totals totalsSince(ClientPool& pool, const std::vector<std::uint64_t>& baseline) {
  Totals totals;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const Client& client = pool.client(i);
    totals.lines += client.lines.load() - baseline[i];
    totals.malformed += client.malformed.load();
    totals.outOfOrder += client.outOfOrder.load();
  }
  return totals;
}

// ---- fan-out -------------------------------------------------------------

struct Orders {
  std::size_t distinct = 0;  // different sequences of (sender, number)
  std::size_t compared = 0;  // receivers that got every line
};

// How many different orders the receivers saw the cell's lines in. Only
// receivers that got every line are compared (on a target that does not
// echo: those that did not send), so that a line lost does not count as an
// order of its own.
Orders ordersSeen(ClientPool& pool, const Target& target, std::size_t senders, std::uint64_t linesTotal,
                  const std::vector<std::uint64_t>& baseline) {
  // One hash stands for a receiver's whole sequence, so equal hashes are taken as equal orders and
  // no sequence has to be kept.
  std::vector<std::uint64_t> hashes;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const Client& client = pool.client(i);
    // Senders are the clients with the lowest indexes, which matches how fanoutTimed() starts
    // them.
    const bool getsAll = target.echoes || i >= senders;
    // The count must match exactly: a receiver with a line too many is left out just like one with
    // a line missing.
    if (getsAll && client.lines.load() - baseline[i] == linesTotal) hashes.push_back(client.orderHash());
  }
  Orders orders;
  orders.compared = hashes.size();
  std::sort(hashes.begin(), hashes.end());
  // After sorting, equal hashes are neighbours and unique() leaves one of each. A result of 1
  // means that all compared receivers agree; 0 means that none could be compared.
  orders.distinct = static_cast<std::size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
  return orders;
}

// Expects a settled pool with no traffic left in it, and `senders` no larger than the pool.
// Progress is followed in bytes through expectedBytes and completedNs, while the figures are
// counted in lines.
Record fanoutTimed(const Target& target, ClientPool& pool, std::size_t senders, const Params& params,
                   Record record) {
  const std::size_t clients = pool.size();
  const std::uint64_t receivers = target.echoes ? clients : clients - 1;
  // The number of deliveries is what stays about equal between cells, not the number of lines. For
  // 10,000,000 deliveries, 1000 clients and 10 senders, an echoing target gets 1000 lines per
  // sender. Without echo there are 999 receivers per line, which gives 1001 per sender and
  // 9,999,990 deliveries. At least one line is sent however small the quota.
  const auto perSender = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, params.fanoutDeliveries / receivers / senders));
  const std::uint64_t linesTotal = std::uint64_t{perSender} * senders;
  const auto baseline = linesNow(pool);
  // All clients must be prepared before the first sender starts, since a line from one sender
  // reaches the others at once. The order is reset too, so that the settling line is not part of
  // the compared sequences.
  for (std::size_t i = 0; i < clients; ++i) {
    Client& client = pool.client(i);
    const bool ownMissing = !target.echoes && i < senders;
    // With 10 senders of 1001 lines and no echo, a sender waits for 9009 lines and a pure receiver
    // for 10,010.
    const std::uint64_t coming = (linesTotal - (ownMissing ? perSender : 0)) * kLineBytes;
    client.completedNs.store(0);
    client.expectedBytes.store(client.bytes.load() + coming);
    client.resetOrder();
  }
  const std::int64_t start = nowNs();
  for (const auto& client : pool.clients()) {
    // A lone sender on a target that does not echo gets nothing at all.
    if (client->bytes.load() >= client->expectedBytes.load()) client->completedNs.store(start);
  }
  for (std::size_t i = 0; i < senders; ++i) {
    pool.startSending(pool.client(i), {static_cast<std::uint32_t>(i), perSender});
  }
  // A client whose connection has closed will get nothing more, so it does not hold up the wait
  // until the limit.
  const auto allDone = [&] {
    return std::all_of(pool.clients().begin(), pool.clients().end(),
                       [](const auto& c) { return c->completedNs.load() != 0 || !c->open.load(); });
  };
  const bool complete = waitUntil(allDone, params.fanoutLimitSeconds);
  // A complete run ends at the latest completion, not when the poll noticed it. After a timeout
  // the end is at least the present moment, so the rates cover the whole time waited.
  std::int64_t end = complete ? start : nowNs();
  for (const auto& client : pool.clients()) end = std::max(end, client->completedNs.load());
  const Totals totals = totalsSince(pool, baseline);
  const Orders orders = ordersSeen(pool, target, senders, linesTotal, baseline);
  const double seconds = secondsSince(start, end);
  // deliveries_per_s uses the lines that really arrived, lines_per_s the lines that were planned;
  // the two differ in kind when the run is not complete.
  return record.set("lines_per_sender", static_cast<std::int64_t>(perSender))
      .set("expected_deliveries", static_cast<std::int64_t>(linesTotal * receivers))
      .set("deliveries", static_cast<std::int64_t>(totals.lines))
      .set("seconds", seconds)
      .set("deliveries_per_s", static_cast<double>(totals.lines) / seconds)
      .set("lines_per_s", static_cast<double>(linesTotal) / seconds)
      .set("complete", complete)
      .set("malformed", static_cast<std::int64_t>(totals.malformed))
      .set("out_of_order", static_cast<std::int64_t>(totals.outOfOrder))
      .set("orders", static_cast<std::int64_t>(orders.distinct))
      .set("orders_compared", static_cast<std::int64_t>(orders.compared));
}

// ---- latency -------------------------------------------------------------

// Arrival of each timed line at its last receiver; and, with relays
// sharing a chat, every arrival at a client of a relay other than the
// sender's (set by crossFrom() before the timed lines go).
class LastArrival : public LineObserver {
 public:
  // The vectors get their final size here because atomics cannot be moved. `workers` must be the
  // pool's number of workers, as the worker's index selects its list in cross_.
  LastArrival(std::uint32_t lines, int workers) : last_(lines), count_(lines), cross_(workers) {}
  void onLine(Client& client, const LineId& id, std::int64_t arrivedNs, int worker) override {
    // Probe lines carry another sender number and are dropped here, which also keeps the sequence
    // number within the vectors.
    if (id.sender != kTimedSender || id.seq >= last_.size()) return;
    atomicMax(last_[id.seq], arrivedNs);
    count_[id.seq].fetch_add(1, std::memory_order_relaxed);
    const std::uint16_t senderPort = senderPort_.load(std::memory_order_relaxed);
    // Each worker appends to its own list, so no lock is needed while the lines come in.
    if (senderPort != 0 && client.targetPort() != senderPort) cross_[worker].emplace_back(id.seq, arrivedNs);
  }
  std::int64_t last(std::uint32_t seq) const { return last_[seq].load(); }
  // Tells whether last() is final: until the count reaches the number of receivers, a later
  // arrival can still raise it.
  std::uint32_t count(std::uint32_t seq) const { return count_[seq].load(); }
  void crossFrom(std::uint16_t senderPort) { senderPort_.store(senderPort); }
  // Read once the traffic has ended.
  std::vector<std::int64_t> crossLatencies(const std::vector<std::int64_t>& sentAt) const {
    std::vector<std::int64_t> latencies;
    for (const auto& arrivals : cross_)
      for (const auto& [seq, arrived] : arrivals)
        if (seq < sentAt.size()) latencies.push_back(arrived - sentAt[seq]);
    return latencies;
  }

  static constexpr std::uint32_t kTimedSender = 0;

 private:
  std::vector<std::atomic<std::int64_t>> last_;
  std::vector<std::atomic<std::uint32_t>> count_;
  // 0 means that cross arrivals are not recorded.
  std::atomic<std::uint16_t> senderPort_{0};
  std::vector<std::vector<std::pair<std::uint32_t, std::int64_t>>> cross_;  // per worker
};

// Sends `lines` timed lines from `sender`, one per tick; returns the send
// times (0 for a line the socket would not take).
std::vector<std::int64_t> sendTimed(ClientPool& pool, Client& sender, std::uint32_t senderId,
                                    std::uint32_t lines) {
  std::vector<std::int64_t> sentAt(lines, 0);
  // Ticks are points on a fixed schedule, not pauses after a send, so delays do not add up. After
  // a late wake-up the following lines go out at once until the schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  std::uint32_t seq = 0;
  for (std::uint32_t tick = 0; tick < lines; ++tick) {
    std::this_thread::sleep_until(next);
    next += kTick;
    const std::int64_t now = nowNs();
    // The number moves on only when the socket took the line, so the numbers on the wire have no
    // gaps and index sentAt directly. If 3 of 100 ticks are refused, the lines are 0 to 96 and the
    // result has 97 entries.
    if (pool.sendLine(sender, {senderId, seq, now})) sentAt[seq++] = now;
  }
  sentAt.resize(seq);
  return sentAt;
}

// ---- stalled reader -------------------------------------------------------

// Latencies of the timed lines at every healthy client, with their send time.
// The workers still read the flood's last lines while the scenario reads
// these: one lock, taken for the timed lines only.
class TimedLatencies : public LineObserver {
 public:
  explicit TimedLatencies(std::uint32_t sender) : sender_(sender) {}
  void onLine(Client&, const LineId& id, std::int64_t arrivedNs, int) override {
    if (id.sender != sender_) return;
    std::lock_guard lock(mutex_);
    // The send time travels in the line itself, so no table of send times is needed here.
    samples_.emplace_back(id.sentNs, arrivedNs - id.sentNs);
  }
  // Latencies of lines sent at or after `fromNs`.
  std::vector<std::int64_t> since(std::int64_t fromNs) const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (const auto& [sent, latency] : samples_) {
      // Chosen by send time: a line sent before `fromNs` is left out even if it arrived later.
      if (sent >= fromNs) out.push_back(latency);
    }
    return out;
  }

 private:
  std::uint32_t sender_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> samples_;  // guarded by mutex_
};

}  // namespace

Params Params::full() {
  Params params;
  // hardware_concurrency() may return 0 when the number is unknown; the clamp then gives 2. With
  // 12 hardware threads it gives 6, with 32 it gives 8.
  params.workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  return params;
}

Params Params::quick() {
  // Fields not set below keep their full values, among them the lists of client and sender counts
  // for fan-out and latency.
  Params params = full();
  // With 1000 clients, 10 senders and echo this comes to 30 lines per sender.
  params.fanoutDeliveries = 300'000;
  params.fanoutLimitSeconds = 10;
  params.latencyLines = 100;
  params.idleClients = 200;
  params.idleSeconds = 1;
  params.scaleSteps = {100, 500, 1000};
  params.stalledClients = 20;
  params.floodSeconds = 2.5;
  // The flood stays whole: on loopback a reader's socket buffers take some
  // MiB before a write to it has to wait, and a smaller flood shows nothing.
  params.floodLimitSeconds = 75;
  params.burstClients = 1000;
  params.burstLimitSeconds = 20;
  params.churnSeconds = 2;
  params.crowdSenders = 30;
  params.crowdSeconds = 10;
  return params;
}

// The target's own port comes first, and there is always at least this one.
std::vector<std::uint16_t> portsOf(const Target& target) {
  std::vector<std::uint16_t> ports{target.port};
  ports.insert(ports.end(), target.morePorts.begin(), target.morePorts.end());
  return ports;
}

Record runFanout(const Target& target, std::size_t clients, std::size_t senders, const Params& params) {
  Record record("fanout");
  record.set("clients", static_cast<std::int64_t>(clients)).set("senders", static_cast<std::int64_t>(senders));
  ClientPool pool(portsOf(target), params.workers, nullptr, target.wire);
  if (!connectAndSettle(pool, target, clients, record)) return record.set("complete", false);
  // Sender i is client i, so there cannot be more senders than clients.
  return fanoutTimed(target, pool, std::min(senders, clients), params, std::move(record));
}

Record runLatency(const Target& target, std::size_t clients, const Params& params) {
  Record record("latency");
  record.set("clients", static_cast<std::int64_t>(clients));
  // Declared before the pool, so it is destroyed after it: the pool's workers hold a pointer to
  // it.
  LastArrival arrivals(params.latencyLines, params.workers);
  ClientPool pool(portsOf(target), params.workers, &arrivals, target.wire);
  if (!connectAndSettle(pool, target, clients, record)) return record.set("complete", false);
  // Has to come before the timed lines, or their first arrivals at other relays would go
  // unrecorded.
  if (!target.morePorts.empty()) arrivals.crossFrom(pool.client(0).targetPort());
  const std::uint32_t receivers = static_cast<std::uint32_t>(target.echoes ? clients : clients - 1);
  const auto sentAt = sendTimed(pool, pool.client(0), LastArrival::kTimedSender, params.latencyLines);
  const auto seqs = static_cast<std::uint32_t>(sentAt.size());
  // Waits for the last line only; earlier ones still missing by then show up in lines_complete.
  // Without a line sent, seqs - 1 would wrap around, hence the test for 0.
  waitUntil([&] { return seqs == 0 || arrivals.count(seqs - 1) >= receivers; }, kProbeLimitSeconds);
  std::vector<std::int64_t> latencies;
  for (std::uint32_t seq = 0; seq < seqs; ++seq) {
    // A line that did not reach everybody has no last arrival, so it is left out of the
    // percentiles.
    if (arrivals.count(seq) >= receivers) latencies.push_back(arrivals.last(seq) - sentAt[seq]);
  }
  if (!target.morePorts.empty()) {
    const auto cross = arrivals.crossLatencies(sentAt);
    record.set("cross_deliveries", static_cast<std::int64_t>(cross.size()))
        .setOptional("cross_p50_ms", percentile(cross, 0.50))
        .setOptional("cross_p99_ms", percentile(cross, 0.99));
  }
  return record.set("lines", static_cast<std::int64_t>(params.latencyLines))
      .set("lines_sent", static_cast<std::int64_t>(seqs))
      .set("lines_complete", static_cast<std::int64_t>(latencies.size()))
      .setOptional("p50_ms", percentile(latencies, 0.50))
      .setOptional("p99_ms", percentile(latencies, 0.99))
      .setOptional("max_ms", percentile(latencies, 1.0))
      .set("complete", latencies.size() == params.latencyLines);
}

Record runIdle(const Target& target, const Params& params) {
  Record record("idle");
  record.set("clients", static_cast<std::int64_t>(params.idleClients))
      .set("seconds", params.idleSeconds);
  // Read before the first client connects, as the base for the memory per connection.
  const auto rssBefore = residentKiB(target.pid);
  ClientPool pool(target.port, params.workers, nullptr, target.wire);
  if (!connectAndSettle(pool, target, params.idleClients, record)) return record.set("complete", false);
  std::this_thread::sleep_for(500ms);  // let the probe's work finish first
  const auto cpuStart = processCpuNs(target.pid);
  const std::int64_t start = nowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(params.idleSeconds));
  const auto cpuEnd = processCpuNs(target.pid);
  const std::int64_t end = nowNs();
  const auto rss = residentKiB(target.pid);
  std::optional<double> cpuPercent, perConnection;
  // 100 is one core fully busy: 50 ms of CPU time in 10 s gives 0.5. Several busy threads can take
  // it above 100.
  if (cpuStart && cpuEnd) cpuPercent = 100.0 * static_cast<double>(*cpuEnd - *cpuStart) / static_cast<double>(end - start);
  // A growth of 8000 KiB over 1000 clients gives 8 KiB each.
  if (rss && rssBefore) perConnection = static_cast<double>(*rss - *rssBefore) / static_cast<double>(pool.size());
  return record.setOptional("cpu_percent", cpuPercent)
      .setOptional("rss_kib", rss ? std::optional<double>(static_cast<double>(*rss)) : std::nullopt)
      .setOptional("rss_before_kib", rssBefore ? std::optional<double>(static_cast<double>(*rssBefore)) : std::nullopt)
      .setOptional("rss_per_connection_kib", perConnection)
      .set("complete", true);
}

Record runScale(const Target& target, const Params& params) {
  Record record("scale");
  ClientPool pool(target.port, params.workers, nullptr, target.wire);
  std::string steps = "[";
  std::int64_t highest = 0, refused = 0;
  double connectSeconds = 0;
  std::uint32_t probeSeq = 0;
  for (std::size_t step : params.scaleSteps) {
    // The pool grows from step to step and earlier clients stay connected: going from 100 to 500
    // connects 400 more. The connect time is summed to match, so connect_s covers all clients so
    // far.
    const ConnectReport report = pool.connect(step - pool.size(), true, 60.0);
    connectSeconds += report.seconds;
    refused += static_cast<std::int64_t>(report.refused);
    // The first probe shows whether the target serves all the new clients, and its time may
    // include work left from connecting. The second, sent only when the step held, times a line on
    // a settled target.
    const ProbeResult first = probe(pool, pool.client(0), target, probeSeq++);
    const bool held = report.refused == 0 && report.failed == 0 && first.reached == first.expected;
    const ProbeResult again = held ? probe(pool, pool.client(0), target, probeSeq++) : ProbeResult{};
    const auto rss = residentKiB(target.pid);
    Record stepRecord("step");
    stepRecord.set("step", static_cast<std::int64_t>(step))
        .set("connected", static_cast<std::int64_t>(pool.size()))
        .set("reached", static_cast<std::int64_t>(first.reached))
        .set("connect_s", connectSeconds)
        .setOptional("probe_ms", first.allMs)
        .setOptional("reach_all_ms", again.allMs)
        .setOptional("rss_kib", rss ? std::optional<double>(static_cast<double>(*rss)) : std::nullopt);
    // A length above 1 means that a step already follows the opening bracket, so a comma is due.
    steps += (steps.size() > 1 ? ", " : "") + stepRecord.json();
    // The first step that fails ends the climb. If 5000 holds and 7500 does not, highest_step is
    // 5000 and failed_step 7500.
    if (!held) {
      record.set("failed_step", static_cast<std::int64_t>(step))
          .set("failed_reached", static_cast<std::int64_t>(first.reached));
      break;
    }
    highest = static_cast<std::int64_t>(step);
    record.set("connect_s", connectSeconds)
        .setOptional("reach_all_ms", again.allMs)
        .setOptional("rss_kib", rss ? std::optional<double>(static_cast<double>(*rss)) : std::nullopt);
  }
  return record.set("highest_step", highest).set("refused", refused).set("steps", Raw{steps + "]"});
}

Record runStalled(const Target& target, const Params& params) {
  // These are pool indexes as well as sender numbers. Client 0 is the stalled reader, and clients
  // from 3 on only receive.
  constexpr std::uint32_t kFlooder = 1, kProber = 2;
  Record record("stalled");
  record.set("clients", static_cast<std::int64_t>(params.stalledClients));
  TimedLatencies latencies(kProber);
  ClientPool pool(target.port, params.workers, &latencies, target.wire);
  const ConnectReport stalledReport = pool.connect(1, false);  // client 0 never reads
  if (stalledReport.connected != 1 || !connectAndSettle(pool, target, params.stalledClients - 1, record)) {
    return record.set("complete", false);
  }
  const auto baseline = linesNow(pool);
  // The settling line came from the last client: a target that does not
  // echo gave it to all but that one. Orders count from here.
  for (const auto& client : pool.clients()) client->resetOrder();
  const std::int64_t floodStart = nowNs();
  const auto floodNs = static_cast<std::int64_t>(params.floodSeconds * 1e9);
  // Started before the flood so that an early drop is not missed, and kept up for 4 s after the
  // flood's planned end.
  DropWatch dropWatch(target.port, localPort(pool.client(0)), params.floodSeconds + 4.0);
  // The line count is set to its maximum so that the end time is what stops the flood.
  pool.startSending(pool.client(kFlooder), {kFlooder, std::numeric_limits<std::uint32_t>::max(), floodStart + floodNs});
  // A flood of 6 s gives 1200 timed lines, one of 2.5 s gives 500. They are sent from this thread
  // while the flood runs.
  const auto ticks = static_cast<std::uint32_t>(floodNs / std::chrono::nanoseconds(kTick).count());
  const auto probes = static_cast<std::uint32_t>(sendTimed(pool, pool.client(kProber), kProber, ticks).size());
  Client& flooder = pool.client(kFlooder);
  // The flooder's line count is the basis of what the others should have, so it is read once
  // sending is done or the wait is over.
  waitUntil([&] { return flooder.sendDone.load(); }, kProbeLimitSeconds);
  const std::uint64_t floodLines = flooder.linesSent.load();

  // With 100,000 flood lines and 1200 timed ones, each healthy client expects 101,200 on an
  // echoing target. Without echo the flooder expects 1200 and the prober 100,000.
  const auto expectedAt = [&](std::size_t i) {
    const bool echo = target.echoes;
    return (echo || i != kFlooder ? floodLines : 0) + (echo || i != kProber ? probes : 0);
  };
  const auto healthyCaughtUp = [&] {
    // Starts at 1: the stalled client reads nothing and would never catch up.
    for (std::size_t i = 1; i < pool.size(); ++i) {
      if (pool.client(i).lines.load() - baseline[i] < expectedAt(i)) return false;
    }
    return true;
  };
  waitUntil(healthyCaughtUp, 5.0);
  waitUntil([&] { return dropWatch.droppedNs() != 0; }, 3.0);
  // Joins the watching thread, so the drop time read below can no longer change.
  dropWatch.stop();

  std::int64_t lost = 0, outOfOrder = 0, malformed = 0;
  bool oneOrder = true;
  for (std::size_t i = 1; i < pool.size(); ++i) {
    const Client& client = pool.client(i);
    // Signed and cut off at 0 for each client, so that extra lines at one client cannot hide a
    // loss at another.
    lost += std::max<std::int64_t>(0, static_cast<std::int64_t>(expectedAt(i)) -
                                          static_cast<std::int64_t>(client.lines.load() - baseline[i]));
    outOfOrder += static_cast<std::int64_t>(client.outOfOrder.load());
    malformed += static_cast<std::int64_t>(client.malformed.load());
    // Clients that send see their own lines only on a target that echoes;
    // the pure receivers must all agree.
    if (i > kProber && client.orderHash() != pool.client(kProber + 1).orderHash()) oneOrder = false;
  }
  const std::int64_t dropped = dropWatch.droppedNs();
  // 0 means that no drop was seen; the list stays empty then and its percentile is null.
  const auto afterDrop = dropped ? latencies.since(dropped) : std::vector<std::int64_t>{};
  const auto timed = latencies.since(0);
  std::size_t timedExpected = 0;
  // For 100 clients and 1200 timed lines this comes to 118,800 with echo and 117,600 without, as
  // the prober is then left out.
  for (std::size_t i = 1; i < pool.size(); ++i) timedExpected += target.echoes || i != kProber ? probes : 0;
  // The min() keeps the unsigned difference from wrapping. Undelivered lines count as slowest in
  // the percentiles: with 2000 of 118,800 missing, more than 1 %, the p99 is null while the p50 is
  // still a figure.
  const std::size_t undelivered = timedExpected - std::min(timedExpected, timed.size());
  return record.set("flood_s", params.floodSeconds)
      .set("flood_lines", static_cast<std::int64_t>(floodLines))
      .set("timed_lines", static_cast<std::int64_t>(probes))
      .set("timed_undelivered", static_cast<std::int64_t>(undelivered))
      .setOptional("healthy_p50_ms", percentile(timed, 0.50, undelivered))
      .setOptional("healthy_p99_ms", percentile(timed, 0.99, undelivered))
      .setOptional("healthy_p99_after_drop_ms", percentile(afterDrop, 0.99))
      .set("lost", lost)
      .set("out_of_order", outOfOrder)
      .set("malformed", malformed)
      .set("one_order", oneOrder)
      .setOptional("dropped_after_ms", dropped ? std::optional<double>(toMs(dropped - floodStart)) : std::nullopt)
      .set("complete", true);
}

// Scenarios run one after another and each closes its pool before the next starts, but the target
// process stays the same, so memory figures include what earlier scenarios left behind. The
// default parameters give 14 records: 6 fan-out, 2 latency and one for each of the six others.
std::vector<Record> runSuite(const Target& target, const Params& params) {
  std::vector<Record> records;
  for (std::size_t clients : params.fanoutClients) {
    for (std::size_t senders : params.fanoutSenders) records.push_back(runFanout(target, clients, senders, params));
  }
  for (std::size_t clients : params.latencyClients) records.push_back(runLatency(target, clients, params));
  records.push_back(runIdle(target, params));
  records.push_back(runScale(target, params));
  records.push_back(runStalled(target, params));
  records.push_back(runFlood(target, params));
  records.push_back(runBurst(target, params));
  records.push_back(runChurn(target, params));
  return records;
}

}  // namespace bench
