/*
 * filler_ connects to the port listener_ was given, filling its queue before the constructor
 * returns.
 */
#include "tests/net/SilentListener.h"

#include <chrono>

namespace net_tests {

using namespace std::chrono_literals;

SilentListener::SilentListener(const char* address)
    : listener_(address, 0), filler_({address, listener_.port(), 2s}) {
  filler_.connect();
}

}  // namespace net_tests
