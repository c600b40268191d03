// What the relay tells its admin, on an ephemeral port: one line for each
// client it drops (naming its address and port, why, and what it never
// got), folded when one address keeps being dropped for one reason; the
// cap per address, which costs a refused connection no thread while other
// addresses chat on; and its status, counted.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/Relay.h"
#include "tests/support/ReportedLines.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::ReportedLines;
using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The lines that start with `start`.
std::vector<std::string> linesStarting(const ReportedLines& said, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : said.lines())
    if (line.rfind(start, 0) == 0) found.push_back(line);
  return found;
}

std::string overlongLine() { return std::string(protocol::kMaxLineLength + 1, 'x') + "\n"; }

class RelayAdmin : public ::testing::Test {
 protected:
  ReportedLines said;
  server::Relay relay{server::RelaySettings{.address = net::anyIPv4(0), .report = said.sink()}};
};

// The first overlong sender of an address gets its line; a second one
// within the minute is counted, and told as the relay ends.
TEST_F(RelayAdmin, ADroppedSenderGetsOneLineAndTheNextOfItsAddressIsFoldedUntilTheEnd) {
  TestPeer first(relay.port());
  first.send(overlongLine());
  EXPECT_EQ(first.readToEnd(), TestPeer::End::Eof);
  const std::string told = "dropped 127.0.0.1:" + std::to_string(first.localPort()) +
                           ": a line longer than 16384 bytes; 0 bytes unsent";
  ASSERT_TRUE(waitUntil([&] { return !said.lines().empty(); })) << "no line for the dropped sender";
  EXPECT_EQ(said.lines(), std::vector<std::string>{told});
  TestPeer second(relay.port());
  second.send(overlongLine());
  EXPECT_EQ(second.readToEnd(), TestPeer::End::Eof);
  relay.shutdown();
  EXPECT_EQ(linesStarting(said, "dropped "),
            (std::vector<std::string>{told, "dropped 1 more from 127.0.0.1 since the last line: a line longer "
                                            "than 16384 bytes; 0 bytes unsent"}))
      << said.text();
}

// A reader that stops reading while another client floods is dropped by
// the progress rule: one line names it and counts the bytes it never got.
TEST_F(RelayAdmin, AStalledReaderGetsOneLineWithWhatItNeverGot) {
  TestPeer stalled(relay.port(), 4096, 536);
  TestPeer flooder(relay.port());
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 2; }));
  std::string flood;
  while (flood.size() < 400'000) flood += std::string(200, 'f') + "\r\n";
  auto reading = std::async(std::launch::async, [&] { return flooder.readBytes(flood.size(), 30s).size(); });
  flooder.send(flood);
  const std::string named = "dropped 127.0.0.1:" + std::to_string(stalled.localPort()) + ": no progress for 2 s; ";
  ASSERT_TRUE(waitUntil([&] { return !linesStarting(said, "dropped ").empty(); }, 30s)) << said.text();
  const std::vector<std::string> drops = linesStarting(said, "dropped ");
  ASSERT_EQ(drops.size(), 1u) << said.text();
  ASSERT_EQ(drops[0].rfind(named, 0), 0u) << drops[0];
  const std::string unsent = drops[0].substr(named.size());
  ASSERT_TRUE(unsent.ends_with(" bytes unsent")) << drops[0];
  EXPECT_GT(std::stoull(unsent), 0u) << drops[0];
  EXPECT_EQ(reading.get(), flood.size()) << "the flooder lost its own lines";
  EXPECT_EQ(stalled.readToEnd(10s), TestPeer::End::Reset);
}

// How the relay is doing, as its status thread tells it.
TEST(RelayStatus, CountsTheClientsAndTheLinesRelayed) {
  std::mutex mutex;
  server::RelayStatus last;
  server::Relay relay(server::RelaySettings{.address = net::anyIPv4(0),
                                            .status =
                                                [&](const server::RelayStatus& status) {
                                                  std::lock_guard lock(mutex);
                                                  last = status;
                                                },
                                            .statusInterval = 20ms});
  auto told = [&](std::size_t clients, std::uint64_t lines) {
    return waitUntil([&] {
      std::lock_guard lock(mutex);
      return last.clients == clients && last.lines == lines && !last.engineLinked;
    });
  };
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<TestPeer>(relay.port()));
  EXPECT_TRUE(told(3, 0)) << "three clients, no line yet";
  peers[0]->send("one\ntwo\n\n");
  for (auto& peer : peers) ASSERT_EQ(peer->readBytes(10), "one\r\ntwo\r\n");
  EXPECT_TRUE(told(3, 2)) << "two lines relayed (the empty one is not)";
  peers.clear();
  EXPECT_TRUE(told(0, 2)) << "the clients gone";
}

// ---- the cap per address ----

std::size_t threadCount() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Connections from 127.0.0.1, all started at once (connects that do not
// wait), never closed by this end until it goes.
class ConnectStorm {
 public:
  ConnectStorm(std::uint16_t port, std::size_t count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
      sockets_.push_back({fd, POLLIN, 0});
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        throw std::runtime_error(std::string("no connect: ") + std::strerror(errno));
    }
  }
  ~ConnectStorm() {
    for (const pollfd& s : sockets_) ::close(s.fd);
  }
  ConnectStorm(const ConnectStorm&) = delete;
  ConnectStorm& operator=(const ConnectStorm&) = delete;

  // The connections the relay ended (a reset, or any other end) so far.
  std::size_t ended() {
    ::poll(sockets_.data(), sockets_.size(), 0);
    return static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(), [](const pollfd& s) {
      return (s.revents & (POLLERR | POLLHUP)) != 0;
    }));
  }

 private:
  std::vector<pollfd> sockets_;
};

// One line from `peer` and its way back through the relay.
Clock::duration roundTrip(TestPeer& peer, int number) {
  const std::string line = "ping " + std::to_string(number) + "\r\n";
  const auto start = Clock::now();
  peer.send(line);
  const std::size_t before = peer.received.size();
  peer.readBytes(before + line.size());
  EXPECT_EQ(peer.received.substr(before), line);
  return Clock::now() - start;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Latency {
  double median = 0, worst = 0;
};

Latency latencyOf(std::vector<Clock::duration> trips) {
  if (trips.empty()) return {};
  std::sort(trips.begin(), trips.end());
  return {milliseconds(trips[trips.size() / 2]), milliseconds(trips.back())};
}

// 1,000 connections from one address hold at most its cap: the rest are
// reset at once by the listener, with no thread made for them, and one
// line tells of the stretch (the count of the others comes at the end).
// Another address (127.0.0.2) chats all the while; its round trips before
// and during the storm are printed.
TEST(RelayCap, AThousandConnectionsFromOneAddressHoldAtMostTheCapWhileAnotherChats) {
  constexpr std::size_t kCap = 64, kStorm = 1000;
  raiseDescriptorLimit();
  ReportedLines said;
  server::Relay relay(
      server::RelaySettings{.address = net::anyIPv4(0), .maxPerAddress = kCap, .report = said.sink()});
  TestPeer chatter("127.0.0.1", relay.port(), 0, 0, "127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 1; }));
  std::vector<Clock::duration> quiet, stormy;
  for (int i = 0; i < 20; ++i) quiet.push_back(roundTrip(chatter, i));
  const std::size_t threadsBefore = threadCount();

  std::atomic<bool> storming{true};
  auto chatting = std::async(std::launch::async, [&] {
    for (int i = 0; storming.load() || stormy.empty(); ++i) stormy.push_back(roundTrip(chatter, i));
  });
  std::size_t mostConnections = 0, mostThreads = 0;
  {
    ConnectStorm storm(relay.port(), kStorm);
    const auto deadline = Clock::now() + 30s;
    while (storm.ended() < kStorm - kCap && Clock::now() < deadline) {
      mostConnections = std::max(mostConnections, relay.connectionCount());
      mostThreads = std::max(mostThreads, threadCount());
    }
    storming.store(false);
    chatting.get();
    EXPECT_EQ(storm.ended(), kStorm - kCap) << "connections over the cap not refused";
    mostThreads = std::max(mostThreads, threadCount());
    EXPECT_TRUE(waitUntil([&] { return relay.connectionCount() == kCap + 1; })) << relay.connectionCount();
  }
  EXPECT_LE(mostConnections, kCap + 1);
  // A thread for each connection under the cap, and a few the relay starts
  // once it has many clients (its writers); none for the refused ones.
  EXPECT_LE(mostThreads, threadsBefore + kCap + 16) << "before the storm: " << threadsBefore;
  stormy.push_back(roundTrip(chatter, -1));

  const Latency before = latencyOf(quiet), during = latencyOf(stormy);
  std::printf("round trip from 127.0.0.2: before the storm median %.2f ms, worst %.2f ms; during it (%zu trips) "
              "median %.2f ms, worst %.2f ms; threads %zu before, %zu at most\n",
              before.median, before.worst, stormy.size(), during.median, during.worst, threadsBefore, mostThreads);
  ::testing::Test::RecordProperty("worst_round_trip_during_storm_ms", std::to_string(during.worst));

  EXPECT_EQ(said.lines(), std::vector<std::string>{"64 connections from 127.0.0.1 already; refusing more"});
  relay.shutdown();
  EXPECT_EQ(linesStarting(said, "refused "),
            std::vector<std::string>{"refused 935 more connections from 127.0.0.1 since the last line (64 at a time)"})
      << said.text();
}

}  // namespace
