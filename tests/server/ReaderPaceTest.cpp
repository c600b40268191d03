// The relay and readers slower than its chat, over loopback: a reader that
// keeps up by the progress rule is kept however its kernel's window moves,
// and one that cannot keep up with a whole crowd of senders costs the
// others nothing. These take tens of seconds: they run in the normal build
// only.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/Relay.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes up to `chunk` bytes every `every`, in as many receives as that
// takes, on a thread of its own, until stopped or its connection ends.
class PacedReader {
 public:
  PacedReader(int fd, std::size_t chunk, std::chrono::milliseconds every)
      : thread_([this, fd, chunk, every] { run(fd, chunk, every); }) {}
  ~PacedReader() { stop(); }
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return ended_.load(); }
  std::size_t taken() const { return taken_.load(); }

 private:
  void run(int fd, std::size_t chunk, std::chrono::milliseconds every) {
    std::string buffer(chunk, '\0');
    for (auto next = Clock::now() + every; !stopping_.load(); next += every) {
      std::this_thread::sleep_until(next);
      for (std::size_t got = 0; got < chunk;) {
        const ssize_t n = ::recv(fd, buffer.data(), chunk - got, MSG_DONTWAIT);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
          taken_.fetch_add(static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ended_.store(true);
          return;
        }
        break;
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

// Reads every one of `peers` as fast as bytes come, dropping them, on a
// thread of its own; counts the lines the first one got, in all and in each
// second from `start`.
class FastReaders {
 public:
  FastReaders(const std::vector<int>& fds, Clock::time_point start, std::size_t seconds)
      : perSecond_(seconds), thread_([this, fds, start] { run(fds, start); }) {}
  ~FastReaders() { stop(); }
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t lines() const { return lines_.load(); }
  // Of the first `seconds` seconds; read once stopped.
  std::size_t secondsWithoutALine(std::size_t seconds) const {
    std::size_t without = 0;
    for (std::size_t i = 0; i < seconds && i < perSecond_.size(); ++i) without += perSecond_[i] == 0 ? 1 : 0;
    return without;
  }

 private:
  void run(std::vector<int> fds, Clock::time_point start) {
    std::vector<pollfd> waiting;
    for (const int fd : fds) waiting.push_back({fd, POLLIN, 0});
    char buffer[65536];
    while (!stopping_.load()) {
      ::poll(waiting.data(), waiting.size(), 10);
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].revents == 0) continue;
        const ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0 || i != 0) continue;
        const auto lines = static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        lines_.fetch_add(lines);
        const auto second = static_cast<std::size_t>((Clock::now() - start) / 1s);
        if (second < perSecond_.size()) perSecond_[second] += lines;
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> lines_{0};
  std::vector<std::size_t> perSecond_;  // the reader's thread only, until stopped
  std::thread thread_;
};

// A reader taking 96 KiB once a second, one taking 64 KiB once a second
// (well above the rule's 64 KiB in 2 s, though their kernels acknowledge in
// bursts seconds apart) and one at the chat window's pace, while another
// client floods for 40 s: none of them is dropped.
TEST(ReadersThatKeepUp, AreKeptWhileAnotherClientFloods) {
  server::Relay relay(0);
  struct Pace {
    std::size_t chunk;
    std::chrono::milliseconds every;
  };
  const Pace paces[] = {{96 * 1024, 1000ms}, {64 * 1024, 1000ms}, {32 * 1024, 300ms}};
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (std::size_t i = 0; i < std::size(paces) + 1; ++i) peers.push_back(std::make_unique<TestPeer>(relay.port()));
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == peers.size(); }));
  TestPeer& flooder = *peers.back();
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (std::size_t i = 0; i < std::size(paces); ++i)
    readers.push_back(std::make_unique<PacedReader>(peers[i]->fd(), paces[i].chunk, paces[i].every));
  FastReaders echoes({flooder.fd()}, Clock::now(), 0);
  auto flooding = std::async(std::launch::async, [&] {
    const std::string lines = [] {
      std::string text;
      for (int i = 0; text.size() < 32 * 1024; ++i) text += "flood " + std::to_string(i) + std::string(100, 'f') + "\n";
      return text;
    }();
    try {
      for (const auto end = Clock::now() + 40s; Clock::now() < end;) flooder.send(lines);
    } catch (const std::runtime_error&) {
      // the relay has gone
    }
  });
  flooding.get();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_FALSE(readers[i]->ended()) << "reader " << i << " was dropped, having taken " << readers[i]->taken();
    EXPECT_GT(readers[i]->taken(), 0u);
  }
  EXPECT_EQ(relay.connectionCount(), peers.size());
  relay.shutdown();
}

// One reader takes 96 KiB once a second, far less than fifty senders send
// (20 lines of 1,000 bytes a second each, 1 MB a second together); a fast
// reader and the senders themselves read all there is. The slow reader
// cannot keep up with the whole chat, and the others' lines do not wait for
// it: the fast reader gets lines in every second while the senders send,
// and has every line soon after.
TEST(AReaderSlowerThanTheChat, CostsTheOthersNoSecondWithoutALine) {
  constexpr std::size_t kSenders = 50, kSeconds = 8;
  constexpr auto kTick = 50ms;
  server::Relay relay(0);
  TestPeer slowPeer(relay.port());
  std::vector<std::unique_ptr<TestPeer>> peers;  // [0] reads fast, the rest send
  for (std::size_t i = 0; i < kSenders + 1; ++i) peers.push_back(std::make_unique<TestPeer>(relay.port()));
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == kSenders + 2; }));
  PacedReader slow(slowPeer.fd(), 96 * 1024, 1000ms);
  std::vector<int> fds;
  for (const auto& peer : peers) fds.push_back(peer->fd());
  const auto start = Clock::now();
  FastReaders reading(fds, start, kSeconds);
  std::size_t sent = 0;
  for (auto next = start; next < start + kSeconds * 1s; next += kTick) {
    std::this_thread::sleep_until(next);
    for (std::size_t s = 1; s <= kSenders; ++s) {
      const std::string line = "sender " + std::to_string(s) + " " + std::string(990, 's') + "\n";
      if (::send(peers[s]->fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
        ++sent;
    }
  }
  const bool everyLine = waitUntil([&] { return reading.lines() >= sent; }, 5s);
  reading.stop();
  EXPECT_EQ(reading.secondsWithoutALine(kSeconds), 0u) << "the chat stopped behind the slow reader";
  EXPECT_TRUE(everyLine) << "the fast reader got " << reading.lines() << " of " << sent << " lines";
  slow.stop();
  relay.shutdown();
}

}  // namespace
