#pragma once

// Any number of hosts on one LAN, on one machine: each host a network
// namespace of its own (Hosts.h) with a veth cable to one bridge, which
// lives in a namespace of its own, so that the machine's own network never
// sees the LAN. Each host has one IPv4 address of 10.203.9.0/24, in the
// order the roles are given.
//
// Two hosts can be cut apart (nftables inside one of them drops what it
// sends to the other and what comes from it; nobody is told), as a switch
// port that broke between them would: a host cut off from some of its
// peers still reaches the rest.

#include <cstddef>
#include <string>
#include <vector>

#include "tests/lan/Hosts.h"

namespace lan_tests {

class BridgedHosts {
 public:
  // One host per role ("node1", "relay2", ...): letters and digits only.
  // Throws NetworkUnavailable where namespaces or nftables cannot be had,
  // runtime_error when a step fails.
  explicit BridgedHosts(const std::vector<std::string>& roles);
  ~BridgedHosts();  // removes every namespace, the cables with them
  BridgedHosts(const BridgedHosts&) = delete;
  BridgedHosts& operator=(const BridgedHosts&) = delete;

  std::size_t size() const noexcept { return hosts_.size(); }
  const Host& host(std::size_t index) const { return hosts_.at(index); }
  const Host& host(const std::string& role) const;

  // From now on nothing passes between `host` and each of `peers`, either
  // way; what was cut before stays cut. join() lets it all pass again.
  void cut(const Host& host, const std::vector<const Host*>& peers);
  void join(const Host& host);

 private:
  void build();
  void tearDown() noexcept;

  std::vector<std::string> roles_;
  std::vector<Host> hosts_;
  std::string hub_;  // the bridge's namespace
  std::vector<std::string> made_;
};

}  // namespace lan_tests
