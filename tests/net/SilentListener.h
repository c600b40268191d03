#pragma once

// A relay that never answers a connect, for the chat connection's waits.

#include <cstdint>

#include "net/TcpClient.h"
#include "tests/support/TestListener.h"

namespace net_tests {

// A listener with a backlog of 0 whose one queue place is taken by a
// connection nobody accepts: the kernel drops further connects' SYNs, so
// they wait without an answer.
class SilentListener {
 public:
  // On an IPv4 or IPv6 address literal of this machine.
  explicit SilentListener(const char* address = "127.0.0.1");
  std::uint16_t port() const { return listener_.port(); }

 private:
  testing_support::TestListener listener_;
  net::TcpClient filler_;
};

}  // namespace net_tests
