// The relay load generator: runs one scenario (or all of them) against a
// target listening on 127.0.0.1 and prints one JSON object per line.
//
//   relay_load --port P[,P...] [--pid PID] [--no-echo] [--nats] [--short] [--label NAME]
//              [--workers N] [--time-limit SECONDS]
//              fanout CLIENTS SENDERS | latency CLIENTS | idle | scale | stalled |
//              flood | burst | churn | crowd | shutdown | suite
//
// shutdown sends SIGTERM to --pid and waits for it to end: it needs a
// target of its own. Several ports are relays sharing one chat: fanout and
// latency spread their clients over them (latency then also tells the
// arrivals at relays other than the sender's). --nats speaks NATS to the
// target (nats-server's core pub/sub: every client subscribes to one
// subject, with echo on, and publishes to it) instead of sending lines.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/ProcStats.h"
#include "bench/relay/Scenarios.h"

namespace {

struct Options {
  bench::Target target;
  bench::Params params = bench::Params::full();
  std::string label;
  double timeLimitSeconds = 300;
  std::vector<std::string> scenario;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: relay_load --port P[,P...] [--pid PID] [--no-echo] [--nats] [--short] [--label NAME]\n"
               "                  [--workers N] [--time-limit SECONDS]\n"
               "                  fanout CLIENTS SENDERS | latency CLIENTS | idle | scale | stalled |\n"
               "                  flood | burst | churn | crowd | shutdown | vanished | suite\n",
               why);
  std::exit(2);
}

// SIGTERM, then a bounded wait for the process to be gone (or a zombie:
// its parent, bench/run, collects it).
std::function<bool(double)> terminate(pid_t pid) {
  return [pid](double limitSeconds) {
    if (::kill(pid, SIGTERM) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    while (!bench::processEnded(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  };
}

// "P" or "P1,P2,...": the first is the target's, the rest its chat's.
void setPorts(bench::Target& target, const std::string& list) {
  std::size_t begin = 0;
  for (std::size_t comma; begin <= list.size(); begin = comma + 1) {
    comma = std::min(list.find(',', begin), list.size());
    const auto port = static_cast<std::uint16_t>(std::stoi(list.substr(begin, comma - begin)));
    if (target.port == 0)
      target.port = port;
    else
      target.morePorts.push_back(port);
  }
}

Options parse(int argc, char** argv) {
  Options options;
  int workers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--port") setPorts(options.target, value());
    else if (arg == "--pid") options.target.pid = std::stoi(value());
    else if (arg == "--no-echo") options.target.echoes = false;
    else if (arg == "--nats") options.target.wire = bench::Wire(bench::Protocol::Nats);
    else if (arg == "--short") options.params = bench::Params::quick();
    else if (arg == "--label") options.label = value();
    else if (arg == "--workers") workers = std::stoi(value());
    else if (arg == "--time-limit") options.timeLimitSeconds = std::stod(value());
    else if (arg.starts_with("--")) usage(("unknown option " + arg).c_str());
    else options.scenario.push_back(arg);
  }
  if (workers > 0) options.params.workers = workers;
  if (options.target.pid > 0) options.target.stop = terminate(options.target.pid);
  if (options.target.port == 0) usage("--port is required");
  if (options.scenario.empty()) usage("no scenario");
  return options;
}

std::vector<bench::Record> run(const Options& options) {
  const auto& s = options.scenario;
  const auto count = [&](std::size_t i) -> std::size_t {
    if (i >= s.size()) usage(("missing argument for " + s[0]).c_str());
    return std::stoul(s[i]);
  };
  const auto& target = options.target;
  const auto& params = options.params;
  if (s[0] == "fanout") return {bench::runFanout(target, count(1), count(2), params)};
  if (s[0] == "latency") return {bench::runLatency(target, count(1), params)};
  if (s[0] == "idle") return {bench::runIdle(target, params)};
  if (s[0] == "scale") return {bench::runScale(target, params)};
  if (s[0] == "stalled") return {bench::runStalled(target, params)};
  if (s[0] == "flood") return {bench::runFlood(target, params)};
  if (s[0] == "burst") return {bench::runBurst(target, params)};
  if (s[0] == "vanished") return {bench::runVanished(target, params)};
  if (s[0] == "churn") return {bench::runChurn(target, params)};
  if (s[0] == "crowd") return {bench::runCrowd(target, params)};
  if (s[0] == "shutdown") return {bench::runShutdown(target, params)};
  if (s[0] == "suite") return bench::runSuite(target, params);
  usage(("unknown scenario " + s[0]).c_str());
}

// Ten thousand connections need ten thousand descriptors.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// However a target behaves, the generator ends by the time limit.
void startWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "relay_load: time limit of %.0f s reached, stopping\n", seconds);
    std::_Exit(3);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = parse(argc, argv);
  raiseDescriptorLimit();
  startWatchdog(options.timeLimitSeconds);
  for (bench::Record& record : run(options)) {
    if (!options.label.empty()) record.set("target", options.label);
    std::printf("%s\n", record.json().c_str());
    std::fflush(stdout);
  }
  return 0;
}
