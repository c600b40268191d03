// The relay on an ephemeral port, driven by plain TCP peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/Broadcaster.h"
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
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (std::size_t i = 0; i < count; ++i)
      peers.push_back(std::make_unique<TestPeer>(relay.port(), receiveBuffer, maxSegment));
    listed += count;
    EXPECT_TRUE(waitUntil([&] { return relay.connectionCount() == listed; }));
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

// Clients connecting all at once (non-blocking connects issued together),
// one per line; each sends its line as soon as it is connected, and closes
// at once or stays.
class Burst {
 public:
  enum class After { Close, Stay };

  Burst(std::uint16_t port, const std::vector<std::string>& lines, After after) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
      connecting_.push_back({fd, POLLOUT, 0});
      lineOf_.push_back(lines[i] + "\r\n");
      const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc != 0 && errno != EINPROGRESS) throw std::runtime_error(std::string("no connect: ") + std::strerror(errno));
    }
    after_ = after;
  }
  ~Burst() {
    for (const auto& p : connecting_) ::close(p.fd);
    for (const int fd : stayed_) ::close(fd);
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Sends each line once its connection is up; false when some were not up
  // within `limit`.
  bool sendAll(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!connecting_.empty() && std::chrono::steady_clock::now() < deadline) {
      ::poll(connecting_.data(), connecting_.size(), 100);
      for (std::size_t i = connecting_.size(); i-- > 0;) {
        if (connecting_[i].revents == 0) continue;
        const std::string& wire = lineOf_[i];
        EXPECT_EQ(::send(connecting_[i].fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()))
            << wire;
        if (after_ == After::Close) {
          ::close(connecting_[i].fd);
        } else {
          stayed_.push_back(connecting_[i].fd);
        }
        connecting_[i] = connecting_.back();
        connecting_.pop_back();
        lineOf_[i] = lineOf_.back();
        lineOf_.pop_back();
      }
    }
    return connecting_.empty();
  }

 private:
  After after_;
  std::vector<pollfd> connecting_;
  std::vector<std::string> lineOf_;  // beside connecting_, in its order
  std::vector<int> stayed_;
};

// The soft descriptor limit raised to the hard one for the rest of the test
// program (the relay does the same at start).
void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Reads the observer until every line came, or `limit` passes; tells the
// lines that did not come, and fails on a line that came twice.
std::vector<std::string> linesMissing(TestPeer& observer, std::vector<std::string> lines,
                                      std::chrono::milliseconds limit) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 2;
  auto got = splitLines(observer.readBytes(size, limit));
  EXPECT_LE(observer.readFor(100ms).size(), size) << "more than the lines sent";
  std::sort(got.begin(), got.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "a line came twice";
  std::vector<std::string> missing;
  std::set_difference(lines.begin(), lines.end(), got.begin(), got.end(), std::back_inserter(missing));
  return missing;
}

TEST_F(RelayTest, EveryClientGetsTheLineTheSecondSent) {
  auto peers = connect(3);
  peers[1]->send("name> message\r\n");
  for (auto& peer : peers) EXPECT_EQ(peer->readBytesAndAnyExtra(15), "name> message\r\n");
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
  for (auto& peer : peers) EXPECT_EQ(peer->readBytesAndAnyExtra(expected.size()), expected);
}

TEST_F(RelayTest, KoreanAndAnyByteTravelUnchanged) {
  auto peers = connect(2);
  static constexpr char kBytes[] = "철수> 안녕\0\x01\xff";
  const std::string line(kBytes, sizeof kBytes - 1);
  peers[0]->send(line + "\n");
  EXPECT_EQ(peers[1]->readBytesAndAnyExtra(line.size() + 2), line + "\r\n");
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
  EXPECT_EQ(peers[0]->readBytesAndAnyExtra(12), "still here\r\n");
  EXPECT_EQ(peers[3]->readBytesAndAnyExtra(12), "still here\r\n");
}

TEST_F(RelayTest, LineSentJustBeforeClosingStillReachesTheOthers) {
  auto peers = connect(3);
  peers[0]->send("bye\n");
  peers[0].reset();  // closes at once; its own echo may fail
  EXPECT_EQ(peers[1]->readBytesAndAnyExtra(5), "bye\r\n");
  EXPECT_EQ(peers[2]->readBytesAndAnyExtra(5), "bye\r\n");
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 2; }));
  peers[2]->send("next\n");
  EXPECT_EQ(peers[1]->readBytesAndAnyExtra(11), "bye\r\nnext\r\n");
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

// Many clients at once, each connecting, sending one line and closing,
// the way `printf 'build done\r\n' | nc -q0 host 1234` does: the observer
// gets every line, each once.
TEST_F(RelayTest, EveryLineOfClientsThatSendOneLineAndCloseReachesAnObserver) {
  auto observer = connect(1);
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("build " + std::to_string(i) + " done");
  Burst burst(relay.port(), lines, Burst::After::Close);
  EXPECT_TRUE(burst.sendAll(30s)) << "clients not connected";
  const auto missing = linesMissing(*observer[0], lines, 30s);
  EXPECT_TRUE(missing.empty()) << missing.size() << " lines lost, the first: " << missing.front();
}

// Far more clients connecting at once than a desktop's listen queue holds:
// every one is served, and its line reaches an observer.
TEST_F(RelayTest, ABurstOfClientsConnectingAtOnceIsServedWhole) {
  raiseDescriptorLimit();
  auto observer = connect(1);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back("client " + std::to_string(i) + " here");
  Burst burst(relay.port(), lines, Burst::After::Stay);
  EXPECT_TRUE(burst.sendAll(30s)) << "clients not connected";
  const auto missing = linesMissing(*observer[0], lines, 30s);
  EXPECT_TRUE(missing.empty()) << missing.size() << " clients not served, the first: " << missing.front();
  EXPECT_TRUE(waitUntil([&] { return relay.connectionCount() == 2001; }, 30s));
}

TEST_F(RelayTest, OverlongLineClosesOnlyItsSenderAndRelaysNothingOfIt) {
  auto peers = connect(2);
  peers[0]->send("fine\n" + std::string(protocol::kMaxLineLength + 1, 'x') + "\n");
  EXPECT_EQ(peers[0]->readToEnd(), TestPeer::End::Eof);
  EXPECT_EQ(peers[0]->received, "fine\r\n");
  ASSERT_TRUE(waitUntil([&] { return relay.connectionCount() == 1; }));
  peers[1]->send("after\n");
  EXPECT_EQ(peers[1]->readBytesAndAnyExtra(13), "fine\r\nafter\r\n");
}

TEST_F(RelayTest, LongestAcceptedLineIsRelayed) {
  auto peers = connect(2);
  const std::string longest(protocol::kMaxLineLength - 1, 'y');  // and the CR makes the limit
  peers[0]->send(longest + "\r\n");
  EXPECT_EQ(peers[1]->readBytesAndAnyExtra(longest.size() + 2), longest + "\r\n");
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
  // Dropped with a reset: the relay's kernel let its queued bytes go.
  EXPECT_EQ(stalled[0]->readToEnd(30s), TestPeer::End::Reset);
}

// A reader that stops (a small receive buffer, never read) while another
// client floods: a line sent once the stalled reader's bytes wait reaches
// the others while it is still listed, long before the 2 s progress rule
// drops it: no broadcast waits for it. Nobody else loses a line, and all
// see one order; the stalled one is dropped with a reset.
TEST_F(RelayTest, AStalledReaderCostsTheOthersNothing) {
  auto stalled = connect(1, 4096, 536);
  auto active = connect(3);  // [0] floods and reads its echoes, [1] chats, [2] listens
  std::string flood;
  std::vector<std::string> floodLines;
  for (int i = 0; flood.size() < 400'000; ++i) {
    floodLines.push_back("flood " + std::to_string(i) + std::string(200, 'f'));
    flood.append(floodLines.back()).append("\r\n");
  }
  const std::size_t total = flood.size() + std::string("hello\r\n").size();
  auto flooding = std::async(std::launch::async, [&] { active[0]->send(flood); });
  std::vector<std::future<std::string>> reading;  // the flooder and the chatter read all the time
  for (auto* peer : {active[0].get(), active[1].get()})
    reading.push_back(std::async(std::launch::async, [peer, total] { return peer->readBytes(total, 30s); }));
  std::this_thread::sleep_for(300ms);  // the stalled reader's buffers are full: its bytes wait
  active[1]->send("hello\r\n");
  ASSERT_TRUE(waitUntil([&] {
    active[2]->readAvailable();
    return active[2]->received.find("hello\r\n") != std::string::npos;
  }, 10s)) << "the line never came";
  EXPECT_EQ(relay.connectionCount(), 4u) << "the line waited for the stalled reader to be dropped";

  active[2]->readBytes(total, 30s);
  flooding.get();
  for (auto& r : reading) r.get();
  auto lines = splitLines(active[2]->received);
  for (auto* peer : {active[0].get(), active[1].get()}) EXPECT_TRUE(splitLines(peer->received) == lines) << "another order";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hello"), 1);
  std::erase(lines, "hello");
  EXPECT_TRUE(lines == floodLines) << "flood lines lost or out of order";
  EXPECT_EQ(stalled[0]->readToEnd(30s), TestPeer::End::Reset);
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

// Shutting down while a broadcast waits for ten stalled readers, one after
// another, does not wait for it: every connection is shut down at once, the
// broadcast ends early, and clients that read see an orderly end.
TEST_F(RelayTest, ShutdownDuringABroadcastHeldByStalledReadersIsQuick) {
  auto stalled = connect(10, 4096, 536);  // each fills after about 100 KB
  auto healthy = connect(2);
  auto flooder = connect(1);
  std::atomic<bool> flooding{true};
  // Short lines a little apart: each batch is small, so the relay writes it
  // to one connection after another, and the stalled ones hold it in turn.
  auto sending = std::async(std::launch::async, [&] {
    try {
      for (int i = 0; flooding.load(); ++i) {
        flooder[0]->send("line " + std::to_string(i) + std::string(200, 'f') + "\n");
        std::this_thread::sleep_for(1ms);
      }
    } catch (const std::runtime_error&) {
      // the relay has shut down
    }
  });
  std::vector<std::future<TestPeer::End>> reading;
  for (auto* peer : {healthy[0].get(), healthy[1].get(), flooder[0].get()})
    reading.push_back(std::async(std::launch::async, [peer] { return peer->readToEnd(60s); }));
  std::this_thread::sleep_for(1500ms);  // the stalled readers are full: the broadcast waits for them
  const auto start = std::chrono::steady_clock::now();
  relay.shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  flooding.store(false);
  sending.get();
  EXPECT_LT(took, 10s) << "the shutdown waited for the broadcast";
  EXPECT_EQ(relay.connectionCount(), 0u);
  EXPECT_EQ(reading[0].get(), TestPeer::End::Eof);
  EXPECT_EQ(reading[1].get(), TestPeer::End::Eof);
  reading[2].get();
}

// What a reader behind the chat does while the relay shuts down.
struct Behind {
  const char* name;
  bool takesItsLines;
};

void PrintTo(const Behind& b, std::ostream* os) { *os << b.name; }

class RelayShutdownBehind : public RelayTest, public ::testing::WithParamInterface<Behind> {};

// A reader that is behind when the relay shuts down (a small window, lines
// waiting for it in the relay) gets every line queued for it, as a reader
// that kept up got them, and then the end of the stream; one that takes
// nothing meanwhile gets a reset, never an end as if it had everything.
TEST_P(RelayShutdownBehind, AReaderBehindGetsEveryQueuedLineOrAReset) {
  auto behind = connect(1, 4096, 536);
  auto peers = connect(2);  // [0] sends, [1] reads all at once
  std::string lines;
  for (int i = 0; lines.size() < 40'000; ++i) lines += "line " + std::to_string(i) + std::string(90, 'x') + "\r\n";
  peers[0]->send(lines);
  ASSERT_EQ(peers[1]->readBytes(lines.size()), lines);
  ASSERT_EQ(peers[0]->readBytes(lines.size()), lines);
  auto shuttingDown = std::async(std::launch::async, [&] { relay.shutdown(); });
  std::this_thread::sleep_for(200ms);  // the shutdown waits for the reader behind
  const TestPeer::End end = GetParam().takesItsLines ? behind[0]->readToEnd(10s) : TestPeer::End::Open;
  shuttingDown.get();
  if (GetParam().takesItsLines) {
    EXPECT_EQ(end, TestPeer::End::Eof);
    EXPECT_TRUE(behind[0]->received == lines) << "got " << behind[0]->received.size() << " of " << lines.size() << " bytes";
  } else {
    EXPECT_EQ(behind[0]->readToEnd(10s), TestPeer::End::Reset) << "an end as if it had every line";
  }
  EXPECT_EQ(peers[1]->readToEnd(), TestPeer::End::Eof);
}

INSTANTIATE_TEST_SUITE_P(Readers, RelayShutdownBehind,
                         ::testing::Values(Behind{"TakesItsLines", true}, Behind{"TakesNothing", false}),
                         [](const ::testing::TestParamInfo<Behind>& b) { return std::string(b.param.name); });

TEST_F(RelayTest, ShutdownEndsIdleChattingAndMidLineClientsInOrder) {
  auto peers = connect(3);
  peers[1]->send("chat\n");
  for (auto& peer : peers) ASSERT_EQ(peer->readBytesAndAnyExtra(6), "chat\r\n");
  peers[2]->send("half a li");
  std::this_thread::sleep_for(20ms);
  relay.shutdown();
  EXPECT_EQ(relay.connectionCount(), 0u);
  for (auto& peer : peers) EXPECT_EQ(peer->readToEnd(), TestPeer::End::Eof);
  EXPECT_EQ(peers[0]->received, "chat\r\n");  // nothing of the half line
}

}  // namespace

namespace {

// Memory that fails every allocation while `failing`, and counts those.
class FailingMemory : public std::pmr::memory_resource {
 public:
  std::atomic<bool> failing{false};
  std::atomic<int> failed{0};

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (failing.load()) {
      failed.fetch_add(1);
      throw std::bad_alloc();
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// A round of the broadcast that finds no memory for its chunks loses that
// round's lines, for everybody alike, and nothing else: later lines are
// relayed, and the shutdown is clean (it once left the broadcast marked
// busy for good, and every later sender waited for nobody).
TEST(BroadcasterFaults, ARoundWithoutMemoryCostsThatRoundOnly) {
  FailingMemory memory;
  net::ThreadMgrDefault mgr;
  server::Broadcaster relaying(1, &memory);
  net::TcpServer server(mgr, [&](net::PeerThread& thread) {
    const std::string wire = protocol::withTerminator(thread.connection().readLn());
    relaying.keepPace(wire.size());
    relaying.send(wire);
  }, {.members = &relaying.members()});
  server.activate(0);
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<TestPeer>(server.port()));
  ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 3; }));
  memory.failing.store(true);
  peers[0]->send("lost\n");
  ASSERT_TRUE(waitUntil([&] { return memory.failed.load() > 0; })) << "the round never asked for memory";
  memory.failing.store(false);
  peers[1]->send("after\n");
  for (auto& peer : peers) EXPECT_EQ(peer->readBytesAndAnyExtra(7), "after\r\n");
  EXPECT_NO_THROW(server.deactivate(5s)) << "a connection thread is still waiting";
}

}  // namespace
