#pragma once

// The relay's end for client tests: a listener on an ephemeral port of
// 127.0.0.1 (or of another address literal, ::1 say) and the connections it
// accepts, each with bounded waits.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "net/Resolver.h"
#include "net/TcpClient.h"

namespace client_tests {

using namespace std::chrono_literals;

// One accepted connection; closes in its destructor.
class AcceptedPeer {
 public:
  explicit AcceptedPeer(int fd) : fd_(fd) {}
  AcceptedPeer(AcceptedPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~AcceptedPeer();
  AcceptedPeer(const AcceptedPeer&) = delete;
  AcceptedPeer& operator=(const AcceptedPeer&) = delete;

  void send(std::string_view bytes) const;
  // What arrives until `count` bytes are there, the client closes, or
  // `limit` passes.
  std::string read(std::size_t count, std::chrono::milliseconds limit = 5s) const;
  // The same, then whatever else arrives within `after`: compared with the
  // expected bytes, it also catches a line that came twice.
  std::string readWithAnyExtra(std::size_t count, std::chrono::milliseconds after = 200ms) const;
  // True when the client's orderly close (end of stream) arrives in time.
  bool seesOrderlyClose(std::chrono::milliseconds limit = 5s) const;
  void close();
  // Closes with a reset instead of an orderly end.
  void reset();

 private:
  int fd_;
};

class TestListener {
 public:
  // backlog 0 with its queue filled makes connects wait without an answer.
  // A non-zero receiveBuffer gives every accepted connection a small kernel
  // buffer, so that a peer that reads nothing fills up soon.
  explicit TestListener(int backlog = 16, int receiveBuffer = 0) : TestListener("127.0.0.1", backlog, receiveBuffer) {}
  // On an IPv4 or IPv6 address literal; throws when it cannot listen there
  // (an IPv6 listener takes IPv6 only).
  explicit TestListener(const char* address, int backlog = 16, int receiveBuffer = 0);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection, waiting at most `limit`; throws when none comes.
  AcceptedPeer accept(std::chrono::milliseconds limit = 5s) const;
  // Closes the listener: connects are refused from now on.
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener with a backlog of 0 whose one queue place is taken by a
// connection nobody accepts: the kernel drops further connects' SYNs, so
// they wait without an answer.
class SilentListener {
 public:
  SilentListener();
  std::uint16_t port() const { return listener_.port(); }

 private:
  TestListener listener_;
  net::TcpClient filler_;
};

// A port on which nothing listens (bound once, then released).
std::uint16_t unusedPort();

// The socket address of an IPv4 or IPv6 literal and a port.
net::SocketAddress socketAddress(const char* literal, std::uint16_t port);

}  // namespace client_tests
