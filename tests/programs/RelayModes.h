#pragma once

// The two ways the relay program runs, for tests that run it both ways:
// with no display at all, as a service, and with its window on Qt's
// offscreen platform (a display that needs no X server).

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/Process.h"

namespace program_tests {

struct RelayMode {
  const char* name;
  const testing_support::Environment* env;
};

inline void PrintTo(const RelayMode& mode, std::ostream* os) { *os << mode.name; }

inline const RelayMode kRelayModes[] = {{"Headless", &testing_support::kNoDisplay},
                                        {"Windowed", &testing_support::kOffscreen}};

// The mode's name ends the test's name: Modes/Suite.Test/Headless.
inline std::string relayModeName(const ::testing::TestParamInfo<RelayMode>& mode) { return mode.param.name; }

}  // namespace program_tests
