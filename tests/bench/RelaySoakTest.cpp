// The soak in its short form against the relay core in this process: a few
// thousand faulty connections while healthy clients chat, a stalled reader
// comes and goes and a flooder floods. The relay must lose, double or
// reorder no line, lose no line of a client that sent one and closed, and
// give back every descriptor and thread. The figures are printed; the
// benchmark (bench/run) runs the full soak.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "bench/soak/Soak.h"
#include "server/Relay.h"

#ifndef CHAT_SOAK_CYCLES
#define CHAT_SOAK_CYCLES 3000
#endif

namespace {

TEST(RelaySoak, ShortSoakLosesNothingAndGivesEverythingBack) {
  server::Relay relay(0);
  bench::SoakParams params = bench::SoakParams::quick();
  params.cycles = CHAT_SOAK_CYCLES;
  const bench::SoakResult result = bench::runSoak({relay.port(), ::getpid()}, params);
  std::cout << result.record.json() << std::endl;
  std::string failures;
  for (const auto& failure : result.failures) failures += "\n  " + failure;
  EXPECT_TRUE(result.failures.empty()) << "the soak found:" << failures;
  EXPECT_NO_THROW(relay.shutdown());
}

}  // namespace
