#pragma once

// The benchmark's scenarios. Each one opens its own clients to one target,
// drives them, and returns its figures; none asserts anything about them.
// Every wait is bounded, so a target that stops answering costs time, never
// a hang.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/relay/Record.h"
#include "bench/relay/Wire.h"

namespace bench {

struct Target {
  std::uint16_t port = 0;
  // Further relays of the same chat (through an engine): the fan-out and
  // latency scenarios spread their clients over port and these.
  std::vector<std::uint16_t> morePorts;
  pid_t pid = 0;        // whose CPU and memory are read from /proc; 0: none
  bool echoes = true;   // whether a sender gets its own lines back
  Wire wire;            // how it carries the lines
  // Ends the target the way its operator does (SIGTERM for a process) and
  // waits at most `limitSeconds` for it to be gone; true when it is. Only
  // the shutdown scenario uses it, and only it may leave the target ended.
  std::function<bool(double limitSeconds)> stop;
};

struct Params {
  int workers = 4;  // threads that read the generator's sockets

  std::vector<std::size_t> fanoutClients{10, 100, 1000};
  std::vector<std::size_t> fanoutSenders{1, 10};
  std::uint64_t fanoutDeliveries = 10'000'000;  // per cell, both targets alike
  double fanoutLimitSeconds = 60;

  std::vector<std::size_t> latencyClients{10, 1000};
  std::uint32_t latencyLines = 2000;  // one every 5 ms
  std::size_t idleClients = 1000;
  double idleSeconds = 10;

  std::vector<std::size_t> scaleSteps{100, 500, 1000, 2500, 5000, 7500, 10000};

  std::size_t stalledClients = 100;
  double floodSeconds = 6;

  // Two window-paced readers, a stalled reader, a trickler, a healthy
  // sender and one flood of this size.
  std::size_t floodBytes = 5 << 20;
  double floodLimitSeconds = 90;

  // How long the vanished scenario waits for the target to let a vanished
  // reader go (the relay's rule is 35 s at most, idle or busy).
  double vanishLimitSeconds = 50;

  std::size_t burstClients = 5000;  // connecting at once
  double burstLimitSeconds = 60;

  std::size_t shutdownStalled = 10;  // stalled clients when the target is told to end
  double shutdownLimitSeconds = 30;

  // One reader slower than the chat (bytes it takes once a second), a
  // crowd of senders, each sending lines at a steady rate, for some time.
  std::size_t crowdSenders = 100;
  std::size_t crowdLinesPerSecond = 200;
  std::size_t crowdSlowReaderBytes = 96 * 1024;
  double crowdSeconds = 30;

  int churnThreads = 32;  // each connects and closes, again and again
  double churnSeconds = 10;

  static Params full();
  // Every scenario, small and short: for a quick look and the smoke test.
  static Params quick();
};

// The target's ports: its own, then the rest of its chat's.
std::vector<std::uint16_t> portsOf(const Target& target);

Record runFanout(const Target& target, std::size_t clients, std::size_t senders, const Params& params);
Record runLatency(const Target& target, std::size_t clients, const Params& params);
Record runIdle(const Target& target, const Params& params);
Record runScale(const Target& target, const Params& params);
Record runStalled(const Target& target, const Params& params);
Record runFlood(const Target& target, const Params& params);
Record runBurst(const Target& target, const Params& params);
// Needs root and nftables (skipped, with the reason, without); not part of
// the suite: it takes a minute whatever its size.
Record runVanished(const Target& target, const Params& params);
Record runChurn(const Target& target, const Params& params);
Record runCrowd(const Target& target, const Params& params);
// Ends the target: run it last, on a target of its own.
Record runShutdown(const Target& target, const Params& params);

// Every scenario of `params` in turn against one running target, but the
// shutdown.
std::vector<Record> runSuite(const Target& target, const Params& params);

}  // namespace bench
