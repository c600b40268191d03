#pragma once

// Small tools the scenarios share: bounded waits, percentiles, and a watch
// on the target's side of one connection.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "bench/relay/LineFormat.h"
#include "bench/relay/ProcStats.h"
#include "bench/relay/RawSocket.h"
#include "bench/relay/Scenarios.h"

namespace bench {

inline double toMs(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

inline double secondsSince(std::int64_t startNs, std::int64_t endNs) {
  return static_cast<double>(endNs - startNs) / 1e9;
}

// Polls `done` every millisecond for at most `limitSeconds`.
inline bool waitUntil(const std::function<bool()>& done, double limitSeconds) {
  const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(limitSeconds * 1e9);
  while (!done()) {
    if (nowNs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A client of `target` on a socket of its own: connected within `limit`
// and greeted (Wire::greeting); -1 when either failed.
inline int connectClient(const Target& target, Millis limit, int receiveBuffer = 0) {
  const int fd = connectLoopback(target.port, limit, receiveBuffer);
  if (fd < 0 || sendAll(fd, target.wire.greeting(), limit)) return fd;
  ::close(fd);
  return -1;
}

inline constexpr std::int64_t kNeverArrived = std::numeric_limits<std::int64_t>::max();

// Nearest-rank percentile in ms. Lines that never arrived count as slower
// than any that did; a percentile that falls among them is not a figure.
inline std::optional<double> percentile(std::vector<std::int64_t> values, double q, std::size_t neverArrived = 0) {
  values.insert(values.end(), neverArrived, kNeverArrived);
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  const std::int64_t value = values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  if (value == kNeverArrived) return std::nullopt;
  return toMs(value);
}

// Watches, from /proc/net/tcp, for the target's side of one connection to
// leave ESTABLISHED: that is when the target gave up on it.
// Reading /proc/net/tcp costs the kernel time: a long watch looks less often.
class DropWatch {
 public:
  DropWatch(std::uint16_t targetPort, std::uint16_t clientPort, double limitSeconds,
            std::chrono::milliseconds every = std::chrono::milliseconds(1))
      : every_(every),
        thread_([this, targetPort, clientPort, limitSeconds] { watch(targetPort, clientPort, limitSeconds); }) {}
  ~DropWatch() { stop(); }
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t droppedNs() const { return dropped_.load(); }  // 0: not seen

 private:
  void watch(std::uint16_t targetPort, std::uint16_t clientPort, double limitSeconds) {
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(limitSeconds * 1e9);
    while (!stop_.load() && nowNs() < deadline) {
      if (tcpEstablished(targetPort, clientPort) == false) {
        dropped_.store(nowNs());
        return;
      }
      std::this_thread::sleep_for(every_);
    }
  }
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace bench
