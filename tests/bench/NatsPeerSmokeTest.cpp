// The load generator against a real nats-server, as bench/run runs it (the
// limits of bench/relay/nats-peer.conf, core pub/sub): every line sent
// arrives once and in each sender's order at every client, the orders are
// counted, and the clients answer the server's PINGs (pinged here every
// 250 ms of quiet, cut as stale when two are unanswered: a reader at the
// chat window's pace, 300 ms, answers in time). Skipped, with the reason,
// where nats-server cannot run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "bench/relay/ClientPool.h"
#include "bench/relay/ScenarioTools.h"
#include "bench/relay/Scenarios.h"
#include "bench/relay/ThreadedClients.h"
#include "tests/cluster/NatsCluster.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using namespace std::chrono_literals;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class NatsPeer {
 public:
  NatsPeer() : port_(cluster_tests::freePorts(1).front()), config_(folder_.file("nats.conf")), log_(folder_.file("nats.log")) {
    std::ofstream(config_) << "listen: 127.0.0.1:" << port_ << "\nlog_file: \"" << log_ << "\"\n"
                           << fileText(NATS_PEER_CONF) << "\nping_interval: \"250ms\"\nping_max: 2\n";
    process_ = std::make_unique<testing_support::Process>(std::vector<std::string>{"nats-server", "-c", config_},
                                                          testing_support::Environment{});
  }
  bool listening() const { return testing_support::waitForListener(port_, 10s); }
  bench::Target target() const {
    bench::Target target;
    target.port = port_;
    target.pid = process_->pid();
    target.wire = bench::Wire(bench::Protocol::Nats);
    return target;
  }
  std::string log() const { return fileText(log_); }

 private:
  testing_support::TemporaryFolder folder_{"relay-load-nats"};
  std::uint16_t port_;
  std::string config_, log_;
  std::unique_ptr<testing_support::Process> process_;
};

std::int64_t number(const bench::Record& record, const std::string& key) {
  const bench::Value* value = record.find(key);
  if (value == nullptr) return -1;
  if (const auto* n = std::get_if<std::int64_t>(value)) return *n;
  if (const auto* d = std::get_if<double>(value)) return static_cast<std::int64_t>(*d);
  return -1;
}

bool flag(const bench::Record& record, const std::string& key) {
  const bench::Value* value = record.find(key);
  const bool* b = value ? std::get_if<bool>(value) : nullptr;
  return b && *b;
}

class NatsPeerSmoke : public testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = cluster_tests::NatsCluster::unavailable()) GTEST_SKIP() << *why;
    peer_ = std::make_unique<NatsPeer>();
    ASSERT_TRUE(peer_->listening()) << peer_->log();
  }
  void TearDown() override {
    if (!peer_) return;
    const std::string log = peer_->log();
    EXPECT_EQ(log.find("Slow Consumer"), std::string::npos) << log;
  }
  std::unique_ptr<NatsPeer> peer_;
};

TEST_F(NatsPeerSmoke, FanOutDeliversEveryMessageToEveryClientAndCountsTheOrders) {
  bench::Params params = bench::Params::quick();
  params.workers = 2;
  const bench::Record record = bench::runFanout(peer_->target(), 10, 10, params);
  EXPECT_TRUE(flag(record, "complete")) << record.json();
  EXPECT_EQ(number(record, "deliveries"), number(record, "expected_deliveries")) << record.json();
  EXPECT_EQ(number(record, "malformed"), 0) << record.json();
  EXPECT_EQ(number(record, "out_of_order"), 0) << record.json();
  EXPECT_EQ(number(record, "orders_compared"), 10) << record.json();
  EXPECT_GE(number(record, "orders"), 1) << record.json();
}

// nats-server pings a client only when it has been quiet for a ping
// interval: quiet clients here.
TEST_F(NatsPeerSmoke, PoolClientsAnswerPingsAndStay) {
  const bench::Target target = peer_->target();
  bench::ClientPool pool(target.port, 2, nullptr, target.wire);
  ASSERT_EQ(pool.connect(10).connected, 10u);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(pool.sendLine(pool.client(0), {0, 0, bench::nowNs()}));
  const bool all = bench::waitUntil(
      [&] {
        return std::all_of(pool.clients().begin(), pool.clients().end(), [](const auto& c) { return c->lines.load() == 1; });
      },
      5.0);
  EXPECT_TRUE(all);
  for (const auto& client : pool.clients()) EXPECT_TRUE(client->open.load()) << client->index();
}

// A client on a thread of its own that sends a line a second, and a
// window-paced reader that never sends: both stay, and get every line.
TEST_F(NatsPeerSmoke, ThreadedClientsAnswerPingsAndStay) {
  const bench::Target target = peer_->target();
  const int readerFd = bench::connectClient(target, 5000ms);
  const int senderFd = bench::connectClient(target, 5000ms);
  ASSERT_GE(readerFd, 0);
  ASSERT_GE(senderFd, 0);
  bench::PacedReader reader(readerFd, bench::Millis(300), 32768, bench::LineTracker(bench::Protocol::Nats));
  bench::PromptClient sender(senderFd, 5, bench::Millis(1000), bench::LineTracker(bench::Protocol::Nats));
  std::this_thread::sleep_for(200ms);  // subscribed before the first line
  reader.start();
  sender.start();
  std::this_thread::sleep_for(2200ms);
  sender.stopSending();
  const std::uint64_t sent = sender.sent.load();
  const auto got = [&](auto& client) {
    return client.withTracker([&](const bench::LineTracker& t) { return t.received(5, sent); });
  };
  EXPECT_TRUE(bench::waitUntil([&] { return got(sender) == sent && got(reader) == sent; }, 5.0))
      << got(sender) << " and " << got(reader) << " of " << sent;
  EXPECT_GE(sent, 3u);
  EXPECT_FALSE(sender.dropped.load());
  EXPECT_FALSE(reader.ended.load());
  sender.close();
  EXPECT_TRUE(sender.endedOrderly.load());
}

}  // namespace
