// The relay on an ephemeral port, driven by plain TCP peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/Relay.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;

class RelayTest : public ::testing::Test {
 protected:
  // Connects `count` more peers and waits until the relay lists them all,
  // so that none of them can miss a line sent afterwards.
  std::vector<std::unique_ptr<TestPeer>> connect(std::size_t count, int receiveBuffer = 0, int maxSegment = 0) {
    // A few at a time: the listen queue holds 15, and a full queue drops
    // connection requests that are then retried only a second later.
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (std::size_t i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<TestPeer>(relay.port(), receiveBuffer, maxSegment));
      ++listed;
      if (listed % 10 == 0 || i + 1 == count) {
        EXPECT_TRUE(waitUntil([&] { return relay.connectionCount() == listed; }));
      }
    }
    return peers;
  }

  server::Relay relay{0};
  std::size_t listed = 0;
};

std::vector<std::string> splitLines(const std::string& wire) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(wire.substr(start, end - start));
  return lines;
}

TEST_F(RelayTest, EveryClientGetsTheLineTheSecondSent) {
  auto peers = connect(3);
  peers[1]->send("name> message\r\n");
  for (auto& peer : peers) EXPECT_EQ(peer->readBytes(15), "name> message\r\n");
}

TEST_F(RelayTest, TerminatorsAreNormalisedAndEmptyLinesDropped) {
  auto peers = connect(2);
  peers[0]->send("lf alone\n");
  peers[0]->send("\r\n");
  peers[0]->send("\n");
  peers[0]->send("split ");
  std::this_thread::sleep_for(20ms);  // most likely a segment of its own
  peers[0]->send("line\r");
  std::this_thread::sleep_for(20ms);
  peers[0]->send("\ntwo\r\nin one\n");
  const std::string expected = "lf alone\r\nsplit line\r\ntwo\r\nin one\r\n";
  for (auto& peer : peers) EXPECT_EQ(peer->readBytes(expected.size()), expected);
}

TEST_F(RelayTest, KoreanAndAnyByteTravelUnchanged) {
  auto peers = connect(2);
  static constexpr char kBytes[] = "철수> 안녕\0\x01\xff";
  const std::string line(kBytes, sizeof kBytes - 1);
  peers[0]->send(line + "\n");
  EXPECT_EQ(peers[1]->readBytes(line.size() + 2), line + "\r\n");
}

// Reads every peer as data comes until each holds `lines` whole lines or
// the limit passes; one thread, so that a hundred peers need no hundred.
void drainAll(const std::vector<std::unique_ptr<TestPeer>>& peers, std::size_t lines,
              std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> waiting;
    for (auto& peer : peers)
      if (splitLines(peer->received).size() < lines) waiting.push_back({peer->fd(), POLLIN, 0});
    if (waiting.empty()) return;
    ::poll(waiting.data(), waiting.size(), 10);
    for (auto& peer : peers)
      for (const auto& p : waiting)
        if (p.fd == peer->fd() && p.revents != 0) peer->readAvailable();
  }
}

struct Crowd {
  const char* name;
  int senders;
  int listeners;
  int linesEach;
};

void PrintTo(const Crowd& c, std::ostream* os) { *os << c.name; }

class RelayCrowd : public RelayTest, public ::testing::WithParamInterface<Crowd> {};

// A few connections are written by the broadcasting thread alone; many are
// spread over the writer threads. Either way: one order for everybody.
TEST_P(RelayCrowd, ConcurrentSendersShareOneOrderThatKeepsEachSendersOrder) {
  const Crowd c = GetParam();
  auto peers = connect(static_cast<std::size_t>(c.senders + c.listeners));
  const std::size_t total = static_cast<std::size_t>(c.senders * c.linesEach);
  std::vector<std::future<void>> sending;
  for (int s = 0; s < c.senders; ++s)
    sending.push_back(std::async(std::launch::async, [&, s] {
      for (int i = 0; i < c.linesEach; ++i)
        peers[s]->send("sender" + std::to_string(s) + " line" + std::to_string(i) + "\n");
    }));
  // Senders' echoes are read while they send, or the relay would stall them.
  drainAll(peers, total);
  for (auto& f : sending) f.get();

  const auto reference = splitLines(peers.front()->received);
  ASSERT_EQ(reference.size(), total);
  for (auto& peer : peers) ASSERT_EQ(splitLines(peer->received), reference) << "clients saw different orders";
  std::map<std::string, int> nextOf;
  for (const auto& line : reference) {
    const auto space = line.find(' ');
    const std::string sender = line.substr(0, space);
    EXPECT_EQ(line.substr(space + 1), "line" + std::to_string(nextOf[sender]++)) << sender;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayCrowd,
                         ::testing::Values(Crowd{"FewClients", 6, 2, 150}, Crowd{"ManyClients", 4, 96, 50}),
                         [](const ::testing::TestParamInfo<Crowd>& crowd) { return std::string(crowd.param.name); });

TEST_F(RelayTest, DepartedAndResetClientsAreDroppedAndTheRestGoOn) {
  auto peers = connect(4);
  peers[1].reset();        // orderly close
  peers[2]->resetClose();  // reset
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 2; }));
  peers[3]->send("still here\n");
  EXPECT_EQ(peers[0]->readBytes(12), "still here\r\n");
  EXPECT_EQ(peers[3]->readBytes(12), "still here\r\n");
}

TEST_F(RelayTest, LineSentJustBeforeClosingStillReachesTheOthers) {
  auto peers = connect(3);
  peers[0]->send("bye\n");
  peers[0].reset();  // closes at once; its own echo may fail
  EXPECT_EQ(peers[1]->readBytes(5), "bye\r\n");
  EXPECT_EQ(peers[2]->readBytes(5), "bye\r\n");
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 2; }));
  peers[2]->send("next\n");
  EXPECT_EQ(peers[1]->readBytes(11), "bye\r\nnext\r\n");
}

enum class Close { Orderly, Reset };

class RelayClosingSender : public RelayTest, public ::testing::WithParamInterface<Close> {};

// A broadcast waits for a stalled reader listed first; meanwhile a client
// sends two lines, some time apart, and closes. Its first line waits in the
// queue, so its thread has not read the second when a write to it fails
// (it has gone): after a reset the next write fails, after a FIN one of the
// writes soon after. Both lines were complete before it left, so both
// reach the others.
TEST_P(RelayClosingSender, BothLinesOfAClientThatClosesWhileABroadcastWaitsReachTheOthers) {
  auto stalled = connect(1, 4096, 536);  // fills after about 100 KB
  auto peers = connect(2);               // [0] sends two lines and closes, [1] observes
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; burst.size() < 300'000; ++i) {
    expected.push_back("burst " + std::to_string(i) + std::string(200, 'b'));
    burst.append(expected.back()).append("\r\n");
  }
  peers[1]->send(burst);
  std::this_thread::sleep_for(300ms);  // the stalled reader is full: the broadcast waits for it
  peers[0]->readFor(50ms);             // nothing unread, so that an orderly close is a FIN
  peers[0]->send("one\r\n");
  std::this_thread::sleep_for(100ms);  // its thread has read the first line and queued it
  peers[0]->send("two\r\n");
  if (GetParam() == Close::Reset) peers[0]->resetClose();
  peers[0].reset();
  const std::size_t size = burst.size() + 10;
  auto lines = splitLines(peers[1]->readBytes(size, 30s));
  // Where "one" and "two" fall among the burst lines varies; their order not.
  const auto one = std::find(lines.begin(), lines.end(), "one");
  EXPECT_NE(one, lines.end()) << "the first line is lost";
  EXPECT_NE(std::find(one, lines.end(), "two"), lines.end()) << "the line sent just before the close is lost";
  std::erase_if(lines, [](const std::string& l) { return !l.starts_with("burst"); });
  EXPECT_TRUE(lines == expected) << "burst lines lost or out of order";
  EXPECT_EQ(peers[1]->readFor(100ms).size(), size) << "more than the lines sent";
}

INSTANTIATE_TEST_SUITE_P(Closes, RelayClosingSender, ::testing::Values(Close::Orderly, Close::Reset),
                         [](const ::testing::TestParamInfo<Close>& c) {
                           return std::string(c.param == Close::Orderly ? "Fin" : "Reset");
                         });

TEST_F(RelayTest, OverlongLineClosesOnlyItsSenderAndRelaysNothingOfIt) {
  auto peers = connect(2);
  peers[0]->send("fine\n" + std::string(16385, 'x') + "\n");
  EXPECT_EQ(peers[0]->readToEnd(), TestPeer::End::Eof);
  EXPECT_EQ(peers[0]->received, "fine\r\n");
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 1; }));
  peers[1]->send("after\n");
  EXPECT_EQ(peers[1]->readBytes(13), "fine\r\nafter\r\n");
}

TEST_F(RelayTest, LongestAcceptedLineIsRelayed) {
  auto peers = connect(2);
  const std::string longest(16383, 'y');
  peers[0]->send(longest + "\r\n");
  EXPECT_EQ(peers[1]->readBytes(longest.size() + 2), longest + "\r\n");
}

TEST_F(RelayTest, StalledReaderIsDroppedWhileOthersKeepEveryLine) {
  auto stalled = connect(1, 4096);
  auto active = connect(2);  // [0] floods, [1] only listens
  const std::string payload(1000, 'f');
  std::atomic<bool> dropped{false};
  auto flooding = std::async(std::launch::async, [&] {
    int sent = 0;
    for (; sent < 20000 && !dropped.load(); ++sent)
      active[0]->send(std::to_string(sent) + payload + "\n");
    active[0]->send("end\n");
    return sent;
  });
  auto drain = [&](TestPeer& peer) {
    return std::async(std::launch::async, [&] {
      for (int rounds = 0; rounds < 6000; ++rounds) {
        peer.readFor(10ms);
        if (peer.received.size() >= 5 && peer.received.ends_with("end\r\n")) break;
      }
    });
  };
  auto flooderDrain = drain(*active[0]);
  auto listenerDrain = drain(*active[1]);
  EXPECT_TRUE(waitUntil([&] { return relay.connectionCount() == 2; }, 30s)) << "stalled reader kept";
  dropped.store(true);
  const int sent = flooding.get();
  flooderDrain.get();
  listenerDrain.get();

  for (auto* peer : {active[0].get(), active[1].get()}) {
    const auto lines = splitLines(peer->received);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(sent) + 1);
    for (int i = 0; i < sent; ++i) ASSERT_EQ(lines[i], std::to_string(i) + payload) << i;
    EXPECT_EQ(lines.back(), "end");
  }
  EXPECT_EQ(stalled[0]->readToEnd(30s), TestPeer::End::Eof);
}

// A flood from one client goes out at the pace of the slowest client that
// keeps reading: here one that takes at most 32 KiB every 100 ms, far less
// than the flood, is waited for and gets every line, the one after the
// flood included. A client that stops reading and one that takes a byte a
// second are dropped. 5 MB is more than the relay's socket to a reader
// buffers, so the writes to the paced reader have to wait for it.
TEST_F(RelayTest, FloodWaitsForAReaderThatKeepsReadingAndDropsTheOnesThatDoNot) {
  auto stalled = connect(1, 4096);
  auto trickler = connect(1, 4096);
  auto active = connect(2);  // [0] floods and reads its echoes at once, [1] reads at a pace
  TestPeer& flooder = *active[0];
  TestPeer& paced = *active[1];
  std::string flood;
  std::vector<std::string> expected;
  for (int i = 0; flood.size() < 5'000'000; ++i) {
    expected.push_back(std::to_string(i) + std::string(990, 'f'));
    flood.append(expected.back()).append("\r\n");
  }
  expected.push_back("after the flood");
  auto flooding = std::async(std::launch::async, [&] {
    flooder.send(flood);
    flooder.send("after the flood\r\n");
  });
  auto readsEverything = [](TestPeer& peer) {
    return peer.received.size() >= 17 && peer.received.ends_with("after the flood\r\n");
  };
  auto flooderReading = std::async(std::launch::async, [&] {
    for (int rounds = 0; rounds < 9000 && !readsEverything(flooder); ++rounds) flooder.readFor(10ms);
  });
  std::atomic<bool> trickling{true};
  auto trickle = std::async(std::launch::async, [&] {
    while (trickling.load() && trickler[0]->readAvailable(1)) std::this_thread::sleep_for(1s);
  });
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!readsEverything(paced) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    if (!paced.readAvailable(32768)) break;  // dropped
  }
  EXPECT_TRUE(waitUntil([&] { return relay.connectionCount() == 2; }, 30s)) << "stalled or slow reader kept";
  trickling.store(false);
  flooding.get();
  flooderReading.get();
  trickle.get();

  for (TestPeer* peer : {&paced, &flooder}) {
    const auto lines = splitLines(peer->received);
    ASSERT_EQ(lines.size(), expected.size()) << (peer == &paced ? "paced reader" : "flooder");
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << i;
  }
}

TEST_F(RelayTest, ShutdownEndsIdleChattingAndMidLineClientsInOrder) {
  auto peers = connect(3);
  peers[1]->send("chat\n");
  for (auto& peer : peers) ASSERT_EQ(peer->readBytes(6), "chat\r\n");
  peers[2]->send("half a li");
  std::this_thread::sleep_for(20ms);
  relay.shutdown();
  EXPECT_EQ(relay.connectionCount(), 0u);
  for (auto& peer : peers) EXPECT_EQ(peer->readToEnd(), TestPeer::End::Eof);
  EXPECT_EQ(peers[0]->received, "chat\r\n");  // nothing of the half line
}

}  // namespace
