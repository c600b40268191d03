#include "tests/net/SilentListener.h"

#include <chrono>

namespace net_tests {

using namespace std::chrono_literals;

SilentListener::SilentListener() : listener_(0), filler_({"127.0.0.1", listener_.port(), 2s}) {
  filler_.connect();
}

}  // namespace net_tests
