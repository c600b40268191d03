#pragma once

// A name lookup under a test's control: a fixed answer, given at once or
// only once the test releases it (a lookup that hangs), and what the
// connect worker asked of it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/Resolver.h"

namespace net_tests {

class TestResolver : public net::Resolver {
 public:
  // A blocking resolver answers only once released, or after `blockLimit`
  // with EAI_FAIL, so that a client that waits for it fails a test instead
  // of hanging it.
  explicit TestResolver(net::Resolution answer, bool blocks = false,
                        std::chrono::milliseconds blockLimit = std::chrono::seconds(10));
  static net::Resolution addresses(std::vector<net::SocketAddress> addresses);
  static net::Resolution failure(int status);

  net::Resolution resolve(const std::string& host, std::uint16_t port) const override;

  // Lets a blocked lookup, and every later one, answer.
  void release();
  // True once a lookup has begun, waiting at most `limit` for it.
  bool asked(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // True once a lookup has returned.
  bool answered() const;
  int calls() const;
  std::thread::id askedOn() const;
  std::string askedFor() const;  // "host:port" of the last lookup

 private:
  const net::Resolution answer_;
  const bool blocks_;
  const std::chrono::milliseconds blockLimit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;          // guarded by mutex_
  mutable int calls_ = 0;          // guarded by mutex_
  mutable int answers_ = 0;        // guarded by mutex_
  mutable std::thread::id askedOn_;  // guarded by mutex_
  mutable std::string askedFor_;     // guarded by mutex_
};

// The socket address of an IPv4 or IPv6 literal and a port, for an answer.
net::SocketAddress socketAddress(const char* literal, std::uint16_t port);

}  // namespace net_tests
