#pragma once

// The bounded waits of every test: a condition polled until a limit, and
// one wait for a descriptor to become readable.

#include <poll.h>

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `condition` every `interval` until it holds or `limit` passes; true
// when it held. The condition is looked at once at least, also with no time
// to wait.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// What is left until `deadline`; nothing once it has passed.
inline std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// True when `fd` has something to read (data, an end or an error; for a
// listener, a connection) within `limit`.
inline bool readableWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace testing_support
