#pragma once

// The benchmark's scenarios. Each one opens its own clients to one target,
// drives them, and returns its figures; none asserts anything about them.
// Every wait is bounded, so a target that stops answering costs time, never
// a hang.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay/Record.h"

namespace bench {

struct Target {
  std::uint16_t port = 0;
  pid_t pid = 0;        // whose CPU and memory are read from /proc; 0: none
  bool echoes = true;   // whether a sender gets its own lines back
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

  static Params full();
  // Every scenario, small and short: for a quick look and the smoke test.
  static Params quick();
};

Record runFanout(const Target& target, std::size_t clients, std::size_t senders, const Params& params);
Record runLatency(const Target& target, std::size_t clients, const Params& params);
Record runIdle(const Target& target, const Params& params);
Record runScale(const Target& target, const Params& params);
Record runStalled(const Target& target, const Params& params);

// Every scenario of `params` in turn against one running target.
std::vector<Record> runSuite(const Target& target, const Params& params);

}  // namespace bench
