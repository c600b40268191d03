// A reader whose host vanishes: it neither reads nor acknowledges anything,
// and nothing closes (a laptop leaving the Wi-Fi, a pulled cable). On
// loopback the kernel is made to drop every packet to and from its port
// (nftables; the generator runs as root). Reports what it costs the others
// chatting meanwhile, and how long the target takes to let it go, busy and
// idle. Skipped, with the reason, where nftables cannot be used.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/RawSocket.h"
#include "bench/relay/ScenarioTools.h"
#include "bench/relay/Scenarios.h"
#include "bench/relay/ThreadedClients.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr Millis kConnectLimit{10'000};
constexpr std::size_t kChatters = 5;
constexpr Millis kChatInterval{50};  // 20 lines a second each
constexpr std::uint32_t kFirstChatter = 0x100;

// Runs `script` through `nft -f -`; true when nft took it.
bool nft(const std::string& script) {
  FILE* pipe = ::popen("nft -f - 2>/dev/null", "w");
  if (!pipe) return false;
  std::fputs(script.c_str(), pipe);
  return ::pclose(pipe) == 0;
}

// Every packet to or from one local port dropped, for the life of the
// object, in a table of its own (deleted at the end).
class Blackhole {
 public:
  explicit Blackhole(std::uint16_t port)
      : table_("relay_bench_vanish_" + std::to_string(::getpid()) + "_" + std::to_string(port)) {
    const std::string p = std::to_string(port);
    active_ = nft("table inet " + table_ + " {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                  "  tcp sport " + p + " drop\n  tcp dport " + p + " drop\n }\n}\n");
  }
  ~Blackhole() { lift(); }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  bool active() const noexcept { return active_; }
  void lift() {
    if (active_) nft("delete table inet " + table_ + "\n");
    active_ = false;
  }

 private:
  std::string table_;
  bool active_ = false;
};

std::optional<std::string> blackholeUnavailable() {
  if (::geteuid() != 0) return "needs root for nftables";
  if (::system("nft list tables >/dev/null 2>&1") != 0) return "nft is missing or refused";
  return std::nullopt;
}

struct VanishCast {
  std::vector<std::unique_ptr<PromptClient>> chatters;
  std::unique_ptr<PromptClient> busy, idle;  // the readers that will vanish
};

bool connectVanishCast(const Target& target, VanishCast& cast) {
  for (auto* reader : {&cast.busy, &cast.idle}) {
    const int fd = connectClient(target, kConnectLimit);
    if (fd < 0) return false;
    *reader = std::make_unique<PromptClient>(fd, 0, Millis(0), LineTracker(target.wire.protocol()));
  }
  for (std::size_t i = 0; i < kChatters; ++i) {
    const int fd = connectClient(target, kConnectLimit);
    if (fd < 0) return false;
    LineTracker tracker(target.wire.protocol());
    for (std::size_t j = 0; j < kChatters; ++j) tracker.timeSender(kFirstChatter + static_cast<std::uint32_t>(j));
    cast.chatters.push_back(
        std::make_unique<PromptClient>(fd, kFirstChatter + static_cast<std::uint32_t>(i), kChatInterval, std::move(tracker)));
  }
  return true;
}

// Latencies of the chatters' lines sent within [fromNs, toNs), at every
// chatter that gets them (a target that does not echo: at the others).
std::vector<std::int64_t> chatLatencies(VanishCast& cast, std::int64_t fromNs, std::int64_t toNs) {
  std::vector<std::int64_t> out;
  for (auto& chatter : cast.chatters) {
    chatter->withTracker([&](const LineTracker& t) {
      for (const auto& [sent, latency] : t.latencies())
        if (sent >= fromNs && sent < toNs) out.push_back(latency);
      return 0;
    });
  }
  return out;
}

// Waits for the target to let the blackholed reader go; its time from the
// vanish, or nothing within the limit.
std::optional<double> letGoAfter(const Target& target, PromptClient& reader, double limitSeconds,
                                 std::int64_t& letGoNs) {
  DropWatch watch(target.port, localPortOf(reader.fd()), limitSeconds, 20ms);
  const std::int64_t start = nowNs();
  waitUntil([&] { return watch.droppedNs() != 0; }, limitSeconds);
  letGoNs = watch.droppedNs();
  watch.stop();
  if (letGoNs == 0) return std::nullopt;
  return secondsSince(start, letGoNs);
}

}  // namespace

// Five chatters (a line every 50 ms each) and two readers. The first reader
// vanishes while the chat goes on; once the target has let it go (or the
// limit passed) the chat stops, and the second vanishes while all is idle.
Record runVanished(const Target& target, const Params& params) {
  Record record("vanished");
  if (const auto why = blackholeUnavailable()) return record.set("skipped", *why).set("complete", false);
  VanishCast cast;
  if (!connectVanishCast(target, cast)) return record.set("complete", false);
  cast.busy->start();
  cast.idle->start();
  for (auto& chatter : cast.chatters) chatter->start();
  std::this_thread::sleep_for(2s);  // everybody listed, the chat flowing

  const std::int64_t vanishedNs = nowNs();
  Blackhole busyGone(localPortOf(cast.busy->fd()));
  if (!busyGone.active()) return record.set("skipped", std::string("nft refused the rule")).set("complete", false);
  std::int64_t busyLetGoNs = 0;
  const auto busyLetGo = letGoAfter(target, *cast.busy, params.vanishLimitSeconds, busyLetGoNs);
  std::this_thread::sleep_for(2s);  // the chat just after
  const std::int64_t chatEndNs = nowNs();
  for (auto& chatter : cast.chatters) chatter->stopSending();
  std::this_thread::sleep_for(1s);  // every line on its way has arrived

  Blackhole idleGone(localPortOf(cast.idle->fd()));
  std::int64_t idleLetGoNs = 0;
  const auto idleLetGo = idleGone.active() ? letGoAfter(target, *cast.idle, params.vanishLimitSeconds, idleLetGoNs)
                                           : std::nullopt;
  busyGone.lift();
  idleGone.lift();

  const auto during = chatLatencies(cast, vanishedNs, busyLetGoNs ? busyLetGoNs : chatEndNs);
  const auto all = chatLatencies(cast, 0, chatEndNs);
  std::uint64_t sent = 0, lost = 0, reordered = 0, duplicated = 0;
  for (auto& chatter : cast.chatters) sent += chatter->sent.load();
  for (std::size_t i = 0; i < cast.chatters.size(); ++i) {
    cast.chatters[i]->withTracker([&](const LineTracker& t) {
      for (std::size_t j = 0; j < kChatters; ++j) {
        if (!target.echoes && i == j) continue;
        lost += t.missing(kFirstChatter + static_cast<std::uint32_t>(j), cast.chatters[j]->sent.load());
      }
      reordered += t.reordered();
      duplicated += t.duplicated();
      return 0;
    });
  }
  return record.set("chatters", static_cast<std::int64_t>(kChatters))
      .set("chat_lines", static_cast<std::int64_t>(sent))
      .setOptional("busy_let_go_s", busyLetGo)
      .setOptional("idle_let_go_s", idleLetGo)
      .setOptional("chat_p50_while_vanished_ms", percentile(during, 0.50))
      .setOptional("chat_p99_while_vanished_ms", percentile(during, 0.99))
      .setOptional("chat_max_while_vanished_ms", percentile(during, 1.0))
      .setOptional("chat_p99_ms", percentile(all, 0.99))
      .set("chat_lost", static_cast<std::int64_t>(lost))
      .set("chat_reordered", static_cast<std::int64_t>(reordered))
      .set("chat_duplicated", static_cast<std::int64_t>(duplicated))
      .set("limit_s", params.vanishLimitSeconds)
      .set("complete", busyLetGo.has_value() && idleLetGo.has_value());
}

}  // namespace bench
