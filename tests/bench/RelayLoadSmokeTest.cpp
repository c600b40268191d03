// The benchmark's scenarios in their short form against the relay core on an
// ephemeral port: every figure comes out and no connection is refused. The
// figures themselves are not judged here; that is what bench/run is for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bench/relay/Scenarios.h"
#include "server/Relay.h"

namespace {

// The figures each scenario must report.
const std::map<std::string, std::vector<std::string>> kFigures = {
    {"fanout", {"connected", "refused", "deliveries", "deliveries_per_s", "complete"}},
    {"latency", {"connected", "refused", "p50_ms", "p99_ms"}},
    {"idle", {"connected", "refused", "cpu_percent", "rss_kib", "rss_per_connection_kib"}},
    {"scale", {"refused", "highest_step", "connect_s", "reach_all_ms", "rss_kib"}},
    {"stalled", {"connected", "refused", "healthy_p99_ms", "lost", "out_of_order", "one_order", "dropped_after_ms"}},
};

bench::Params smallestShortRun() {
  bench::Params params = bench::Params::quick();
  params.workers = 2;
  params.fanoutClients = {10};
  params.latencyClients = {10};
  params.idleClients = 50;
  params.idleSeconds = 0.5;
  params.scaleSteps = {50, 100};
  params.stalledClients = 10;
  return params;
}

std::int64_t count(const bench::Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return -1;
}

TEST(RelayLoadSmoke, ShortRunReportsEveryFigureWithNoConnectionRefused) {
  server::Relay relay(0);
  const bench::Target target{relay.port(), ::getpid(), true};
  const std::vector<bench::Record> records = bench::runSuite(target, smallestShortRun());
  relay.shutdown();

  std::map<std::string, int> seen;
  for (const bench::Record& record : records) {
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
    EXPECT_EQ(count(*record.find("refused")), 0) << record.json();  // present: checked above
    if (const auto* failed = record.find("failed")) {
      EXPECT_EQ(count(*failed), 0) << record.json();
    }
  }
  // Two fan-out cells (1 and 10 senders), then one of each other scenario.
  const std::map<std::string, int> expected = {{"fanout", 2}, {"latency", 1}, {"idle", 1}, {"scale", 1}, {"stalled", 1}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
