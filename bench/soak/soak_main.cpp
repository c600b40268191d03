// The relay soak as a program. Prints its figures as one JSON object on
// stdout, a summary and every failed check on stderr, and exits 1 when a
// check failed (lines lost, duplicated or reordered, one-shot lines lost,
// descriptors or threads not given back).
//
//   relay_soak [--port P --pid PID] [--short] [--cycles N] [--label NAME]
//
// Without --port it starts the relay core in this process, on an ephemeral
// port, and soaks that.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/soak/Soak.h"
#include "net/SocketError.h"
#include "server/Relay.h"

namespace {

// Every bad argument ends here with exit code 2, which keeps it apart from 1 (a check failed) and
// 3 (the watchdog ended the run).
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: relay_soak [--port P --pid PID] [--short] [--cycles N] [--label NAME]\n", why);
  std::exit(2);
}

// However the relay behaves, the soak ends.
void startWatchdog(double seconds) {
  // The thread is detached because nobody joins it: it either sleeps until the process ends or
  // ends the process itself.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "relay_soak: time limit of %.0f s reached, stopping\n", seconds);
    // `_Exit` runs no destructors and no atexit handlers, so a relay or client thread that hangs
    // cannot hold up the exit. No JSON is printed on this path unless main had already got that
    // far.
    std::_Exit(3);
  }).detach();
}

// Lifts the soft limit to the hard one, which needs no privilege. The result of `setrlimit` is
// ignored, so a refusal leaves the old limit in force and the soak still runs.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Returns either `buffer` or the literal "-", the latter for a key that is absent or holds some
// other type, such as text. An integer 12 gives "12" and a double 12.34 gives "12.3". The result
// is valid only as long as `buffer` is left alone.
const char* figure(const bench::Record& record, const char* key, char* buffer, std::size_t size) {
  const bench::Value* value = record.find(key);
  if (!value) return "-";
  if (const auto* n = std::get_if<std::int64_t>(value)) std::snprintf(buffer, size, "%lld", static_cast<long long>(*n));
  else if (const auto* d = std::get_if<double>(value)) std::snprintf(buffer, size, "%.1f", *d);
  else if (const auto* b = std::get_if<bool>(value)) std::snprintf(buffer, size, "%s", *b ? "true" : "false");
  else return "-";
  return buffer;
}

void printSummary(const bench::Record& r) {
  // All arguments of one `fprintf` are formatted before it prints, so each figure in a call needs
  // its own buffer. The last call shows six figures, hence six buffers; the next call may reuse
  // them.
  char a[32], b[32], c[32], d[32], e[32], f[32];
  std::fprintf(stderr, "soak: %s cycles in %s s (%s/s), %s connect failures\n", figure(r, "cycles_done", a, 32),
               figure(r, "churn_s", b, 32), figure(r, "cycles_per_s", c, 32), figure(r, "connect_failures", d, 32));
  std::fprintf(stderr, "  healthy: %s lines sent; lost %s, duplicated %s, reordered %s, foreign %s\n",
               figure(r, "healthy_lines_sent", a, 32), figure(r, "lost", b, 32), figure(r, "duplicated", c, 32),
               figure(r, "reordered", d, 32), figure(r, "foreign", e, 32));
  std::fprintf(stderr, "  one-shot: %s sent, %s lost; flood: %s lines, %s lost at healthy clients\n",
               figure(r, "one_shot_sent", a, 32), figure(r, "one_shot_lost", b, 32), figure(r, "flood_lines", c, 32),
               figure(r, "flood_lost", d, 32));
  std::fprintf(stderr, "  healthy latency: p50 %s ms, p99 %s ms, max %s ms; stalled readers: %s came, %s dropped\n",
               figure(r, "healthy_p50_ms", a, 32), figure(r, "healthy_p99_ms", b, 32), figure(r, "healthy_max_ms", c, 32),
               figure(r, "stalled_came", d, 32), figure(r, "stalled_dropped", e, 32));
  std::fprintf(stderr, "  relay: descriptors %s -> %s, threads %s -> %s, RSS %s -> %s KiB\n", figure(r, "fds_before", a, 32),
               figure(r, "fds_after", b, 32), figure(r, "threads_before", c, 32), figure(r, "threads_after", d, 32),
               figure(r, "rss_before_kib", e, 32), figure(r, "rss_after_kib", f, 32));
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed would otherwise kill the process; with the signal
  // ignored, the write fails with EPIPE. When the relay runs in this process, it shares this
  // setting.
  std::signal(SIGPIPE, SIG_IGN);
  bench::SoakTarget target;
  bench::SoakParams params = bench::SoakParams::full();
  std::string label;
  long long cycles = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures `i` by reference and steps it onto the value, so the loop goes on with the argument
    // after it.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--port") target.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (arg == "--pid") target.pid = std::stoi(value());
    else if (arg == "--short") params = bench::SoakParams::quick();
    else if (arg == "--cycles") cycles = std::stoll(value());
    else if (arg == "--label") label = value();
    else usage(("unknown argument " + arg).c_str());
  }
  // Applied after the loop because `--short` replaces all of `params`: `--cycles 500 --short` and
  // the reverse order both give the quick settings with 500 cycles. Zero or a negative count keeps
  // the preset.
  if (cycles > 0) params.cycles = static_cast<std::uint64_t>(cycles);
  if (target.port != 0 && target.pid == 0) usage("--port needs --pid, whose descriptors and threads are counted");
  raiseDescriptorLimit();
  // The deadline leaves room beyond the churn for settling: with 600 s and 15 s it is 600 + 60 +
  // 120 = 780 s. The watchdog starts before the soak, so with the relay in this process its thread
  // is already part of the baseline.
  startWatchdog(params.timeLimitSeconds + 4 * params.settleSeconds + 120);

  std::unique_ptr<server::Relay> relay;
  if (target.port == 0) {
    relay = std::make_unique<server::Relay>(0);
    // Port 0 lets the system choose, so the real port is read back from the relay. The pid is our
    // own, which means the counted descriptors and threads include those of the soak itself.
    target = {relay->port(), ::getpid()};
  }
  bench::SoakResult result = bench::runSoak(target, params);
  if (relay) {
    const auto start = std::chrono::steady_clock::now();
    // A shutdown that throws `NetError` counts as a failed check and so leads to exit code 1; the
    // time is recorded either way.
    try {
      relay->shutdown();
    } catch (const net::NetError& e) {
      result.failures.push_back(std::string("relay shutdown: ") + e.what());
    }
    result.record.set("shutdown_ms",
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (!label.empty()) result.record.set("target", label);
  std::printf("%s\n", result.record.json().c_str());
  std::fflush(stdout);
  printSummary(result.record);
  for (const auto& failure : result.failures) std::fprintf(stderr, "  FAILED: %s\n", failure.c_str());
  return result.failures.empty() ? 0 : 1;
}
