// The chat across relays under the faults of a real network: three engine
// nodes and three relays, each on a host of its own on one LAN (network
// namespaces on a bridge, tests/lan/BridgedHosts.h), clients on every
// relay sending numbered lines at a steady pace (tests/lan/Chatters.h)
// while hosts are cut apart (nftables), killed (SIGKILL) or frozen
// (SIGSTOP). Every reader must get every line once, each sender's lines in
// order, all in one order; the figures of each run (the longest wait of a
// line) go to the test's output. Needs root and nftables (skipped with the
// reason elsewhere), and nats-server. Beside them, on this machine's
// loopback: a reader at the chat window's pace, and an engine that comes
// back with its stores wiped.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/NatsCluster.h"
#include "tests/cluster/RelayProgram.h"
#include "tests/lan/BridgedHosts.h"
#include "tests/lan/Chatters.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using cluster_tests::NatsCluster;
using cluster_tests::RelayProgram;
using lan_tests::BridgedHosts;
using lan_tests::Chatters;
using lan_tests::Host;
using lan_tests::OnHost;
using testing_support::Process;
using testing_support::TestPeer;

constexpr std::uint16_t kRelayPort = 1234;
constexpr int kLinesPerSecond = 20;
constexpr const char* kStream = "lanchat_lanchat";

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The relay program on a host of its own, its clients connecting from
// there too (what cuts a relay from its node leaves its clients alone).
class HostedRelay {
 public:
  HostedRelay(const Host& host, std::string urls) : host_(host), urls_(std::move(urls)) { start(); }

  void start() {
    process_ = std::make_unique<Process>(
        lan_tests::commandOn(host_, {SERVER_PATH, host_.ipv4 + ":" + std::to_string(kRelayPort), "--cluster", urls_}),
        testing_support::kNoDisplay);
  }
  // SIGKILL; what it said stays readable.
  void kill() {
    process_->signal(SIGKILL);
    process_->waitExit(10s);
    said_ += process_->stderrText();
  }
  // It joins the engine first, then listens.
  bool listening(std::chrono::milliseconds limit = 30s) {
    return testing_support::waitUntil(
        [&] {
          try {
            client();
            return true;
          } catch (const std::runtime_error&) {
            return false;
          }
        },
        limit, 100ms);
  }
  TestPeer client() const {
    OnHost onItsHost(host_);
    return TestPeer(host_.ipv4, kRelayPort);
  }
  std::string said() { return said_ + process_->stderrText(); }
  const Host& host() const { return host_; }

 private:
  const Host& host_;
  const std::string urls_;
  std::unique_ptr<Process> process_;
  std::string said_;
};

class ClusterFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
    try {
      lan = std::make_unique<BridgedHosts>(
          std::vector<std::string>{"node1", "node2", "node3", "relay1", "relay2", "relay3"});
    } catch (const lan_tests::NetworkUnavailable& why) {
      GTEST_SKIP() << "no hosts on a bridge on this machine: " << why.what();
    }
    std::vector<NatsCluster::Place> places;
    for (int i = 0; i < 3; ++i) {
      const Host& host = node(i);
      places.push_back({host.ipv4, lan_tests::commandOn(host, {}), [&host](const std::function<void()>& connect) {
                          OnHost onItsHost(host);
                          connect();
                        }});
    }
    engine = std::make_unique<NatsCluster>(std::move(places));
  }

  const Host& node(int i) const { return lan->host(static_cast<std::size_t>(i)); }
  const Host& relayHost(int i) const { return lan->host(static_cast<std::size_t>(3 + i)); }

  // Relay i on its host, given the nodes `nodes` (in that order) to start
  // with; it learns the others from the engine.
  HostedRelay& startRelay(int i, const std::vector<int>& nodes) {
    std::string urls;
    for (int n : nodes) urls += (urls.empty() ? "" : ",") + engine->url(n);
    relays.push_back(std::make_unique<HostedRelay>(relayHost(i), urls));
    return *relays.back();
  }
  bool allListening() {
    for (auto& relay : relays)
      if (!relay->listening()) return false;
    return true;
  }

  // On every relay a client that sends and one that only reads.
  void addChatters(Chatters& chatters) {
    for (auto& relay : relays) {
      chatters.add(relay->client(), kLinesPerSecond);
      chatters.add(relay->client(), 0);
    }
  }

  // The longest wait at any reader of the lines sent from `from` on (and
  // before `to`); the figures on the test's output, for the fault table.
  static double longestWait(const Chatters& chatters, const std::string& what,
                            lan_tests::Clock::time_point from = {},
                            lan_tests::Clock::time_point to = lan_tests::Clock::time_point::max()) {
    const auto figures = lan_tests::figuresOf(chatters.waits(
        [&](std::size_t, const Chatters::Arrival& line) { return line.sent >= from && line.sent < to; }));
    std::printf("[ figures  ] %s: %s\n", what.c_str(), lan_tests::describe(figures).c_str());
    return figures.max;
  }

  std::string said() {
    std::string text;
    for (auto& relay : relays) text += "--- relay on " + relay->host().name + ":\n" + relay->said();
    return text + engine->logs();
  }

  std::unique_ptr<BridgedHosts> lan;
  std::unique_ptr<NatsCluster> engine;               // after the hosts: it ends first
  std::vector<std::unique_ptr<HostedRelay>> relays;  // after the engine: they end first
};

// The node that leads the chat's stream is cut off from the other two
// while two relays still reach it (and only it: they were given it alone)
// and the third is on another node. The two move to a node of the majority
// within seconds, every line their clients sent meanwhile is carried, and
// the chat of the third goes on; then the cut heals.
TEST_F(ClusterFaults, RelaysOnANodeCutOffFromTheOthersMoveAndLoseNothing) {
  const std::optional<int> leader = [&] {
    HostedRelay& first = startRelay(0, {0, 1, 2});  // makes the stream, in three copies
    EXPECT_TRUE(first.listening()) << said();
    return engine->streamLeader(kStream);
  }();
  ASSERT_TRUE(leader) << said();
  const int cutNode = *leader;
  const int otherNode = (cutNode + 1) % 3;
  relays.clear();
  startRelay(0, {cutNode});
  startRelay(1, {cutNode});
  startRelay(2, {otherNode});
  ASSERT_TRUE(allListening()) << said();
  Chatters chatters;
  addChatters(chatters);
  ASSERT_TRUE(chatters.start(30s)) << said();
  std::this_thread::sleep_for(2s);
  lan->cut(node(cutNode), {&node((cutNode + 1) % 3), &node((cutNode + 2) % 3)});
  const auto cut = lan_tests::Clock::now();
  std::this_thread::sleep_for(20s);
  lan->join(node(cutNode));
  const auto healed = lan_tests::Clock::now();
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(chatters.finish(60s)) << chatters.orderProblems() << "\n" << said();
  EXPECT_EQ(chatters.orderProblems(), "") << said();
  const double longest = longestWait(chatters, "two relays on a node cut off for 20 s, one elsewhere: the cut", cut, healed);
  EXPECT_LT(longest, 15'000) << "the relays on the cut node did not move within 15 s";
  longestWait(chatters, "the same: after the cut healed", healed);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(countOf(relays[i]->said(), "; this relay moved to nats://"), 1u) << relays[i]->said();
}

// The node that leads the stream freezes (SIGSTOP: its connections stay
// open, it answers nothing) and thaws 10 s later: relays on it move, the
// engine elects another leader, and no line is lost; the thaw costs the
// chat another election.
TEST_F(ClusterFaults, AFrozenLeaderNodeCostsSecondsAndNoLine) {
  for (int i = 0; i < 3; ++i) startRelay(i, {i, (i + 1) % 3, (i + 2) % 3});
  ASSERT_TRUE(allListening()) << said();
  const std::optional<int> leader = engine->streamLeader(kStream);
  ASSERT_TRUE(leader) << said();
  Chatters chatters;
  addChatters(chatters);
  ASSERT_TRUE(chatters.start(30s)) << said();
  std::this_thread::sleep_for(2s);
  engine->freeze(*leader);
  const auto frozen = lan_tests::Clock::now();
  std::this_thread::sleep_for(10s);
  engine->thaw(*leader);
  const auto thawed = lan_tests::Clock::now();
  std::this_thread::sleep_for(7s);
  ASSERT_TRUE(chatters.finish(60s)) << chatters.orderProblems() << "\n" << said();
  EXPECT_EQ(chatters.orderProblems(), "") << said();
  longestWait(chatters, "the leader node frozen for 10 s", frozen, thawed);
  longestWait(chatters, "the same: after the thaw", thawed);
}

// The order of faults that once left a relay deaf for good: the stream's
// leader dies, a relay restarts while it is away (its consumer is made on
// the new leader), then the other two nodes die too and all three come
// back 12 s later. Every relay must carry lines again.
TEST_F(ClusterFaults, AfterALeaderDiesARelayRestartsAndTheEngineRebootsEveryRelayCarriesLines) {
  for (int i = 0; i < 3; ++i) startRelay(i, {i, (i + 1) % 3, (i + 2) % 3});
  ASSERT_TRUE(allListening()) << said();
  const std::optional<int> leader = engine->streamLeader(kStream);
  ASSERT_TRUE(leader) << said();
  engine->kill(*leader);
  ASSERT_TRUE(testing_support::waitUntil([&] { return engine->streamLeader(kStream).has_value(); }, 30s, 250ms))
      << said();
  relays[1]->kill();
  relays[1]->start();
  ASSERT_TRUE(relays[1]->listening()) << said();
  for (int n = 0; n < 3; ++n) engine->kill(n);
  std::this_thread::sleep_for(12s);
  for (int n = 0; n < 3; ++n) engine->start(n);
  Chatters chatters;
  addChatters(chatters);
  ASSERT_TRUE(chatters.start(60s)) << "a relay carries no lines\n" << said();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(chatters.finish(60s)) << chatters.orderProblems() << "\n" << said();
  EXPECT_EQ(chatters.orderProblems(), "") << said();
  longestWait(chatters, "after the leader's death, a relay's restart and the engine's reboot");
}

// ---- on this machine's loopback --------------------------------------------

class ClusterOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
    engine = std::make_unique<NatsCluster>(3);
  }

  void startRelays(std::size_t count) {
    for (std::uint16_t port : cluster_tests::freePorts(count))
      relays.push_back(std::make_unique<RelayProgram>(port, engine->urls()));
    for (auto& relay : relays) ASSERT_TRUE(relay->listening()) << relay->stderrText();
  }

  std::string said() {
    std::string text;
    for (auto& relay : relays) text += "--- relay on " + std::to_string(relay->port()) + ":\n" + relay->stderrText();
    return text + engine->logs();
  }

  std::unique_ptr<NatsCluster> engine;
  std::vector<std::unique_ptr<RelayProgram>> relays;  // after the engine: they end first
};

// A reader at the chat window's pace (one receive of 32 KiB every 300 ms;
// a small segment size keeps the relay's send buffer for it small) among 20
// senders whose lines together come faster
// than it reads: each sender's own lines are few, so that a relay of its
// own never holds a sender back for it. A cluster relay must not either:
// it paces what it delivers from the stream by the lines' original senders,
// so the other clients get every line within 50 ms (p99), and the slow
// reader fares as it does with a relay of its own.
class WindowPacedReader {
 public:
  explicit WindowPacedReader(std::uint16_t port) : peer_(port, 0, 536) {
    thread_ = std::thread([this] {
      while (!stopping_.load() && open_.load()) {
        open_.store(peer_.readAvailable(32768));
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  ~WindowPacedReader() { stop(); }
  // Stops reading; true when the relay still had it connected.
  bool stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return open_.load();
  }

 private:
  TestPeer peer_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> open_{true};
  std::thread thread_;
};

struct PacedChat {
  double othersP99 = 0;
  bool slowReaderKept = false;
  std::string problems;
};

PacedChat chatBesideAWindowPacedReader(std::uint16_t port) {
  Chatters chatters;
  for (int i = 0; i < 20; ++i) chatters.add(TestPeer(port), 85);
  WindowPacedReader slow(port);
  PacedChat result;
  if (!chatters.start(20s)) return {0, false, "the chat did not start"};
  std::this_thread::sleep_for(5s);
  result.problems = chatters.finish(30s) ? chatters.orderProblems() : "lines missing: " + chatters.orderProblems();
  result.othersP99 = lan_tests::figuresOf(chatters.waits([](std::size_t, const auto&) { return true; })).p99;
  result.slowReaderKept = slow.stop();
  return result;
}

TEST_F(ClusterOnLoopback, AWindowPacedReaderHoldsNoOtherClientOfAClusterRelayBack) {
  const std::uint16_t alonePort = testing_support::freePort();
  Process alone({SERVER_PATH, testing_support::loopbackAt(alonePort)}, testing_support::kNoDisplay);
  ASSERT_TRUE(testing_support::waitForListener(alonePort, 20s)) << alone.stderrText();
  const PacedChat withoutCluster = chatBesideAWindowPacedReader(alonePort);
  startRelays(1);
  const PacedChat withCluster = chatBesideAWindowPacedReader(relays[0]->port());
  std::printf("[ figures  ] beside a window-paced reader, others' p99: %.0f ms alone, %.0f ms in a cluster; "
              "the reader kept: %d alone, %d in a cluster\n",
              withoutCluster.othersP99, withCluster.othersP99, withoutCluster.slowReaderKept,
              withCluster.slowReaderKept);
  EXPECT_EQ(withCluster.problems, "") << said();
  EXPECT_LE(withCluster.othersP99, 50) << said();
  EXPECT_EQ(withCluster.slowReaderKept, withoutCluster.slowReaderKept) << said() << alone.stderrText();
}


// Every node comes back with an empty store: each relay finds the chat's
// stream missing (or made anew by another relay), says so once, and the
// chat goes on through the new stream.
TEST_F(ClusterOnLoopback, AnEngineThatComesBackEmptyHasTheChatsStreamMadeAgain) {
  startRelays(2);
  {
    Chatters before;
    for (auto& relay : relays) before.add(TestPeer(relay->port()), kLinesPerSecond);
    ASSERT_TRUE(before.start(30s)) << said();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(before.finish(30s)) << before.orderProblems() << said();
  }
  for (int n = 0; n < 3; ++n) engine->kill(n);
  for (int n = 0; n < 3; ++n) engine->wipe(n);
  for (int n = 0; n < 3; ++n) engine->start(n);
  Chatters after;
  for (auto& relay : relays) {
    after.add(TestPeer(relay->port()), kLinesPerSecond);
    after.add(TestPeer(relay->port()), 0);
  }
  ASSERT_TRUE(after.start(60s)) << "a relay carries no lines\n" << said();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(after.finish(30s)) << after.orderProblems() << said();
  EXPECT_EQ(after.orderProblems(), "") << said();
  for (auto& relay : relays)
    EXPECT_EQ(countOf(relay->stderrText(), "the chat's stream lanchat_lanchat was "), 1u) << relay->stderrText();
}

}  // namespace
