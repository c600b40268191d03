// The relay core in cluster mode, in this process, against an engine of the
// test's own: what the relay does on its own holds when its lines go
// through the chat's stream (line rules, the overlong line, the stalled
// reader). Runs under ThreadSanitizer too (label concurrency).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "protocol/Protocol.h"
#include "server/Relay.h"
#include "tests/cluster/ChatCheck.h"
#include "tests/cluster/NatsCluster.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using cluster_tests::NatsCluster;
using testing_support::TestPeer;
using testing_support::waitUntil;

class ClusterRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
    engine = std::make_unique<NatsCluster>(1);
    relay = std::make_unique<server::Relay>(server::RelaySettings{
        .address = net::Endpoint{"127.0.0.1", 0, net::Endpoint::Kind::IPv4},
        .cluster = server::cluster::ClusterSettings{server::cluster::parseEngineUrls(engine->urls())}});
  }

  // `count` peers, once the relay lists them all.
  std::vector<std::unique_ptr<TestPeer>> connect(std::size_t count, int receiveBuffer = 0) {
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (std::size_t i = 0; i < count; ++i) peers.push_back(std::make_unique<TestPeer>(relay->port(), receiveBuffer));
    listed += count;
    EXPECT_TRUE(waitUntil([&] { return relay->connectionCount() == listed; }));
    return peers;
  }

  std::unique_ptr<NatsCluster> engine;
  std::unique_ptr<server::Relay> relay;  // after the engine: it ends first
  std::size_t listed = 0;
};

TEST_F(ClusterRelay, TerminatorsAreNormalisedAndEmptyLinesDropped) {
  auto peers = connect(2);
  peers[0]->send("lf alone\n");
  peers[0]->send("\r\n");
  peers[0]->send("\n");
  peers[0]->send("cr kept\r\r\ntwo\r\nin one\n");
  const std::string expected = "lf alone\r\ncr kept\r\r\ntwo\r\nin one\r\n";
  for (auto& peer : peers) EXPECT_EQ(peer->readBytesAndAnyExtra(expected.size()), expected);
}

TEST_F(ClusterRelay, OverlongLineClosesOnlyItsSenderAndTheLineBeforeItStillGoes) {
  auto peers = connect(2);
  peers[0]->send("fine\n" + std::string(protocol::kMaxLineLength + 1, 'x') + "\n");
  EXPECT_EQ(peers[0]->readToEnd(), TestPeer::End::Eof);
  ASSERT_TRUE(waitUntil([&] { return relay->connectionCount() == 1; }));
  peers[1]->send("after\n");
  EXPECT_EQ(peers[1]->readBytesAndAnyExtra(13), "fine\r\nafter\r\n");
}

// The stream's consumer feeds the relay's broadcast, which waits for a
// reader that stopped reading at most once, then drops it; the readers
// that read get every line.
TEST_F(ClusterRelay, AStalledReaderIsDroppedWhileTheOthersGetEveryLine) {
  auto stalled = connect(1, 4096);
  auto active = connect(2);
  const std::string padding(1000, 'f');
  std::string flood;
  for (int i = 0; i < 4000; ++i) flood += "s0 " + std::to_string(i) + " " + padding + "\r\n";
  auto reading = [&](TestPeer& peer) {
    return std::async(std::launch::async, [&] { peer.readBytes(flood.size(), 60s); });
  };
  auto first = reading(*active[0]);
  auto second = reading(*active[1]);
  active[0]->send(flood);
  first.get();
  second.get();
  EXPECT_EQ(active[0]->received, flood);
  EXPECT_EQ(active[1]->received, flood);
  EXPECT_NE(stalled[0]->readToEnd(30s), TestPeer::End::Open) << "the stalled reader was kept";
}

// The status the service manager is given tells whether the engine is
// reached: linked while its node runs, away once it is gone, linked again
// when it is back.
TEST_F(ClusterRelay, TheStatusSaysWhetherTheEngineIsLinked) {
  auto linked = [&] { return relay->status().engineLinked; };
  EXPECT_EQ(linked(), std::optional<bool>(true));
  engine->kill(0);
  EXPECT_TRUE(waitUntil([&] { return linked() == std::optional<bool>(false); }, 20s)) << "still linked";
  engine->start(0);
  EXPECT_TRUE(waitUntil([&] { return linked() == std::optional<bool>(true); }, 30s)) << engine->logs();
}

}  // namespace
