#pragma once

// A listener of the test's own, for the program under test to connect to:
// on an ephemeral port of 127.0.0.1 (or of another address literal, ::1
// say). Each connection it accepts is a TestPeer.

#include <chrono>
#include <cstdint>

#include "tests/support/TestPeer.h"

namespace testing_support {

class TestListener {
 public:
  // backlog 0 with its queue filled makes connects wait without an answer.
  // A non-zero receiveBuffer gives every accepted connection a small kernel
  // buffer, so that a peer that reads nothing fills up soon.
  explicit TestListener(int backlog = 16, int receiveBuffer = 0) : TestListener("127.0.0.1", backlog, receiveBuffer) {}
  // On an IPv4 or IPv6 address literal; throws when it cannot listen there.
  // On "::" it takes IPv4 connections too; on any other IPv6 address only
  // IPv6 ones.
  explicit TestListener(const char* address, int backlog = 16, int receiveBuffer = 0);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection, waiting at most `limit`; throws when none comes.
  TestPeer accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Closes the listener: connects are refused from now on.
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
