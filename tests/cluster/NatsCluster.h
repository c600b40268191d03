#pragma once

// An engine for tests: nats-server nodes with JetStream on free ports of
// 127.0.0.1 (client, route and monitoring ports each), joined by cluster
// routes when there is more than one, their stores and logs in a
// temporary folder that goes with the fixture; or each node on a host of
// its own (a network namespace: Place), on the usual ports. Nodes can be
// killed and started again on the same ports and stores, as a host that
// reboots, or with their stores wiped; frozen (SIGSTOP) and thawed. By
// default a node admits everyone, without TLS; a test may write the rest
// of each node's config itself (TLS, users).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"

namespace cluster_tests {

// `count` ports of 127.0.0.1 free right now, all different: each is held
// until all are found (one at a time, the system may hand one out twice).
std::vector<std::uint16_t> freePorts(std::size_t count);

class NatsCluster {
 public:
  // Why no engine can run here (nats-server missing or not starting), for
  // GTEST_SKIP(); nothing when it can.
  static std::optional<std::string> unavailable();

  // A node's config but for its monitoring port and its log, which the
  // fixture adds: its name, where it listens, its store, its routes.
  using ConfigWriter = std::function<std::string(const NatsCluster& engine, int node)>;
  // The default: a node that admits every client, no TLS.
  static std::string openNode(const NatsCluster& engine, int node);

  // Where a node runs, when not on this machine's loopback.
  struct Place {
    std::string address;                 // it listens there, on the usual ports (4222, 6222, 8222)
    std::vector<std::string> runPrefix;  // its command runs behind this (`ip netns exec HOST`)
    // Runs `connect` where the node can be reached: its sockets in the
    // node's network.
    std::function<void(const std::function<void()>& connect)> inside;
  };

  // Starts `nodes` nodes and waits (bounded) until every one reports
  // JetStream healthy, with a meta leader; throws when they do not. The
  // writer is called before the first node starts: the folder is there.
  explicit NatsCluster(int nodes = 3, const ConfigWriter& writer = openNode);
  // The same, a node at each place.
  explicit NatsCluster(std::vector<Place> places, const ConfigWriter& writer = openNode);
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  int size() const noexcept { return static_cast<int>(nodes_.size()); }
  // "nats://127.0.0.1:P1,nats://127.0.0.1:P2,...": every node.
  std::string urls() const;
  std::string url(int node) const;
  std::string name(int node) const { return "n" + std::to_string(node + 1); }
  int indexOf(const std::string& name) const;
  const std::string& address(int node) const { return nodes_[node].place.address; }
  std::uint16_t clientPort(int node) const { return nodes_[node].clientPort; }
  std::uint16_t routePort(int node) const { return nodes_[node].routePort; }
  // The node's JetStream store.
  std::string store(int node) const { return folder_.file(name(node)); }
  // Where the fixture keeps the stores, configs and logs.
  const std::filesystem::path& folder() const { return folder_.path(); }
  // The node's config file, to be changed and reloaded (reload()).
  const std::string& configFile(int node) const { return nodes_[node].config; }
  // SIGHUP: the node reads its config file again.
  void reload(int node);

  void kill(int node);    // SIGKILL: the host is gone at once
  void start(int node);   // again, same ports and store
  void wipe(int node);    // a killed node's store goes: it starts empty
  void freeze(int node);  // SIGSTOP: there, connected, and silent
  void thaw(int node);    // SIGCONT
  bool running(int node) const { return nodes_[node].process != nullptr; }

  // Every running node's /healthz answers "ok" (JetStream with a meta
  // leader) within `limit`.
  bool waitHealthy(std::chrono::milliseconds limit);

  // The node that leads `stream` now, by the engine's own answer.
  std::optional<int> streamLeader(const std::string& stream);

  // The nodes' logs, for a failure's message.
  std::string logs() const;
  // Everything node `node` has logged so far.
  std::string log(int node) const;

 private:
  struct Node {
    Place place;
    std::uint16_t clientPort = 0, routePort = 0, monitorPort = 0;
    std::string config;
    std::unique_ptr<testing_support::Process> process;
  };
  void startAll(const ConfigWriter& writer);
  void writeConfig(int node, const ConfigWriter& writer);
  bool healthy(const Node& node) const;
  // `connect` with its sockets where `node` can be reached.
  void reach(const Node& node, const std::function<void()>& connect) const;

  // Before the nodes: their processes end before their folder goes.
  testing_support::TemporaryFolder folder_{"lanchat-engine"};
  std::vector<Node> nodes_;
};

}  // namespace cluster_tests
