// The benchmark's scenarios in their short form against the relay core on an
// ephemeral port: every figure comes out and no connection is refused. The
// figures themselves are not judged here; that is what bench/run is for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bench/relay/Scenarios.h"
#include "net/SocketError.h"
#include "server/Relay.h"

namespace {

// The figures each scenario must report.
const std::map<std::string, std::vector<std::string>> kFigures = {
    {"fanout", {"connected", "refused", "deliveries", "deliveries_per_s", "complete"}},
    {"latency", {"connected", "refused", "p50_ms", "p99_ms"}},
    {"idle", {"connected", "refused", "cpu_percent", "rss_kib", "rss_per_connection_kib"}},
    {"scale", {"refused", "highest_step", "connect_s", "reach_all_ms", "rss_kib"}},
    {"stalled", {"connected", "refused", "healthy_p99_ms", "lost", "out_of_order", "one_order", "dropped_after_ms"}},
    {"flood", {"flood_lines", "flood_to_paced_s", "healthy_p99_ms", "healthy_p99_at_paced_ms", "paced_lost",
               "paced_dropped", "stalled_dropped", "trickler_dropped", "complete"}},
    {"burst", {"connected", "refused", "served", "connect_s"}},
    {"churn", {"cycles", "cycles_per_s", "connect_p99_ms", "served_after", "complete"}},
    {"shutdown", {"shutdown_ms", "ended", "healthy_end", "complete"}},
};

// Scenarios whose "complete" says that every client could connect and the
// scenario ran to its end.
const std::vector<std::string> kMustComplete = {"flood", "churn", "shutdown"};

bench::Params smallestShortRun() {
  bench::Params params = bench::Params::quick();
  params.workers = 2;
  params.fanoutClients = {10};
  params.latencyClients = {10};
  params.idleClients = 50;
  params.idleSeconds = 0.5;
  params.scaleSteps = {50, 100};
  params.stalledClients = 10;
  params.floodBytes = 256 * 1024;  // the paced readers take it in about 3 s
  params.floodLimitSeconds = 15;
  params.burstClients = 100;
  params.burstLimitSeconds = 10;
  params.churnThreads = 8;
  params.churnSeconds = 0.5;
  params.shutdownStalled = 3;
  return params;
}

std::int64_t count(const bench::Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return -1;
}

// Every figure of the record's scenario is there and measured, and no
// connection was refused.
void expectFigures(const bench::Record& record, std::map<std::string, int>& seen) {
  const auto* scenario = record.find("scenario");
  ASSERT_NE(scenario, nullptr);
  const std::string name = std::get<std::string>(*scenario);
  ++seen[name];
  ASSERT_TRUE(kFigures.contains(name)) << name;
  for (const std::string& figure : kFigures.at(name)) {
    const bench::Value* value = record.find(figure);
    ASSERT_NE(value, nullptr) << name << " has no " << figure << ": " << record.json();
    EXPECT_FALSE(std::holds_alternative<std::monostate>(*value)) << name << "." << figure << ": " << record.json();
  }
  if (const auto* refused = record.find("refused")) {
    EXPECT_EQ(count(*refused), 0) << record.json();
  }
  if (const auto* failed = record.find("failed")) {
    EXPECT_EQ(count(*failed), 0) << record.json();
  }
  if (std::find(kMustComplete.begin(), kMustComplete.end(), name) != kMustComplete.end()) {
    const auto* complete = std::get_if<bool>(record.find("complete"));
    EXPECT_TRUE(complete && *complete) << record.json();
  }
}

TEST(RelayLoadSmoke, ShortRunReportsEveryFigureWithNoConnectionRefused) {
  server::Relay relay(0);
  bench::Target target;
  target.port = relay.port();
  target.pid = ::getpid();
  const std::vector<bench::Record> records = bench::runSuite(target, smallestShortRun());
  relay.shutdown();

  std::map<std::string, int> seen;
  for (const bench::Record& record : records) expectFigures(record, seen);
  // Two fan-out cells (1 and 10 senders), then one of each other scenario.
  const std::map<std::string, int> expected = {{"fanout", 2}, {"latency", 1}, {"idle", 1}, {"scale", 1},
                                               {"stalled", 1}, {"flood", 1}, {"burst", 1}, {"churn", 1}};
  EXPECT_EQ(seen, expected);
}

// The shutdown scenario ends its target, so it gets a relay of its own.
TEST(RelayLoadSmoke, ShutdownReportsHowLongTheRelayTookToEnd) {
  server::Relay relay(0);
  bench::Target target;
  target.port = relay.port();
  target.pid = ::getpid();
  target.stop = [&relay](double) {
    try {
      relay.shutdown();
      return true;
    } catch (const net::TerminateThreadTimeout&) {
      return false;
    }
  };
  std::map<std::string, int> seen;
  expectFigures(bench::runShutdown(target, smallestShortRun()), seen);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"shutdown", 1}}));
}

}  // namespace
