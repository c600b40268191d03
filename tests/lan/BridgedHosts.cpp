/*
 * Joins network namespaces into one LAN through veth cables to a bridge in a hub namespace, and
 * takes them down again. Construction probes the machine, sweeps out what dead runs left, then
 * builds, noting finished namespaces in made_ so that a half-built LAN can be undone. roles_ and
 * hosts_ share one order, which is how a role finds its host.
 */
#include "tests/lan/BridgedHosts.h"

#include <algorithm>
#include <stdexcept>

namespace lan_tests {
namespace {

constexpr const char* kBridge = "lan";
constexpr const char* kHostEnd = "eth0";
// The nftables table of a host's cuts; its own, so that taking it away
// touches nothing else.
constexpr const char* kCutTable = "lanchat-cut";
constexpr const char* kLeftovers = "lanchat-(?:lanhub|[a-z]+[0-9]+)-([0-9]+)";

std::string addressOf(std::size_t index) { return "10.203.9." + std::to_string(10 + index); }

// Drops, in both directions, what passes between the host and `peers`, in
// the host's own input and output hooks.
std::string cutRules(const std::vector<const Host*>& peers) {
  std::string set;
  for (const Host* peer : peers) set += (set.empty() ? "" : ", ") + peer->ipv4;
  const std::string table = std::string("inet ") + kCutTable;
  // In nft, adding a table or chain that already exists changes nothing, so a second cut only
  // appends its two rules and the earlier ones stay.
  return "add table " + table + " ; add chain " + table +
         " in { type filter hook input priority -300 ; policy accept ; } ; add chain " + table +
         " out { type filter hook output priority -300 ; policy accept ; } ; add rule " + table +
         " in ip saddr { " + set + " } drop ; add rule " + table + " out ip daddr { " + set + " } drop";
}

}  // namespace

BridgedHosts::BridgedHosts(const std::vector<std::string>& roles) : roles_(roles) {
  hosts::checkNamespacesPossible();
  hosts::removeLeftoverNamespaces(kLeftovers);
  hub_ = hosts::namespaceFor("lanhub");
  try {
    hosts::makeNamespace(hub_);
    made_.push_back(hub_);
    build();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw.
    tearDown();
    throw;
  }
}

BridgedHosts::~BridgedHosts() { tearDown(); }

void BridgedHosts::build() {
  hosts::runOrThrow({"ip", "-n", hub_, "link", "add", kBridge, "type", "bridge"});
  hosts::runOrThrow({"ip", "-n", hub_, "link", "set", kBridge, "up"});
  for (std::size_t i = 0; i < roles_.size(); ++i) {
    Host host{hosts::namespaceFor(roles_[i]), addressOf(i), ""};
    hosts::makeNamespace(host.name);
    made_.push_back(host.name);
    // Made right inside the two namespaces; the bridge's end is named after
    // the host's role.
    const std::string port = "to-" + roles_[i];
    // An interface name holds at most 15 characters, so with "to-" in front a role can have 12.
    hosts::runOrThrow({"ip", "link", "add", kHostEnd, "netns", host.name, "type", "veth", "peer", "name", port,
                       "netns", hub_});
    hosts::runOrThrow({"ip", "-n", hub_, "link", "set", port, "master", kBridge, "up"});
    hosts::addAddresses(host, kHostEnd, host.ipv4, host.ipv6);
    hosts_.push_back(host);
  }
  for (const Host& host : hosts_) hosts::waitForCarrier(host, kHostEnd);
  // A dry run of a cut makes missing nftables support show here as NetworkUnavailable, not later
  // in cut(). front() and back() need at least one role.
  hosts::checkRules(hosts_.front(), cutRules({&hosts_.back()}));
}

void BridgedHosts::tearDown() noexcept {
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) hosts::removeNamespace(*made);
  made_.clear();
}

const Host& BridgedHosts::host(const std::string& role) const {
  const auto found = std::find(roles_.begin(), roles_.end(), role);
  if (found == roles_.end()) throw std::logic_error("no host " + role);
  return hosts_[static_cast<std::size_t>(found - roles_.begin())];
}

void BridgedHosts::cut(const Host& host, const std::vector<const Host*>& peers) {
  hosts::runOrThrow(commandOn(host, {"nft", cutRules(peers)}));
}

void BridgedHosts::join(const Host& host) {
  // Uses run(), so the failed delete on a host that was not cut is ignored.
  hosts::run(commandOn(host, {"nft", "delete", "table", "inet", kCutTable}));
}

}  // namespace lan_tests
