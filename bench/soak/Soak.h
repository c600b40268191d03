#pragma once

// The soak: many short-lived faulty connections against one relay while
// healthy clients chat through it, and the figures that show whether the
// relay lost anything or kept anything behind.
//
// While `cycles` connect/close cycles run (clean closes, resets, closes in
// the middle of a line, overlong lines and one-line-then-close clients, in
// turn), healthy clients send numbered lines and read promptly, a stalled
// reader comes and goes, and a flooder sends bursts. Then everything is
// closed, and the relay's descriptors and threads must come back to what
// they were before the soak began.
//
// Every loop is bounded in count and time; only loopback is used.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay/Record.h"

namespace bench {

struct SoakTarget {
  std::uint16_t port = 0;
  pid_t pid = 0;  // the relay's process, whose /proc is read
};

struct SoakParams {
  std::uint64_t cycles = 100'000;
  int churners = 8;               // threads that connect and close
  double minSeconds = 30;         // the cycles are spread over at least this
  double timeLimitSeconds = 600;  // no cycle starts after this
  int healthyClients = 4;
  int healthyIntervalMs = 10;     // each healthy client sends a line this often
  // About 4 MiB/s: more than a stalled reader's socket buffers on loopback
  // (a few MiB) take within its stay, so the relay has to drop it.
  std::size_t floodBurstBytes = 1 << 20;
  int floodPauseMs = 250;
  int stalledHoldMs = 4000;       // a stalled reader stays this long
  int stalledPauseMs = 500;       // and the next one comes this much later
  double settleSeconds = 15;      // for lines still on the way, and for the baseline

  static SoakParams full();
  // A few thousand cycles in a few seconds: for the test command.
  static SoakParams quick();
};

struct SoakResult {
  Record record{"soak"};           // every figure, the failures among them
  std::vector<std::string> failures;  // checks that failed; empty: nothing lost, all given back
};

// Runs the soak against a listening relay.
SoakResult runSoak(const SoakTarget& target, const SoakParams& params);

}  // namespace bench
