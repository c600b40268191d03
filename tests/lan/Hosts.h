#pragma once

// What every test host is made of: a network namespace of its own, named
// after its role and this process's id (parallel runs never meet; ones a
// killed run left behind are removed by the next), with addresses on the
// cables that join it to the others. TwoHostNetwork.h joins two hosts by
// one cable; BridgedHosts.h joins any number on one bridge. Both need root
// and `ip` (iproute2); cutting hosts off needs nftables.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lan_tests {

// Thrown when this machine cannot make namespaces (no root, no `ip`, a
// container without the right); what() says why, for the skip message.
class NetworkUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Host {
  std::string name;  // the network namespace
  std::string ipv4;  // its address on the cable, e.g. "10.203.7.1"
  std::string ipv6;  // e.g. "fd00:203:7::1" (usable at once: no duplicate detection); may be empty
};

// `command` as run on `host`: behind `ip netns exec`, which also puts the
// host's own hosts file and name service configuration in place. It execs
// the command, so the process is the command's own (signals reach it).
std::vector<std::string> commandOn(const Host& host, const std::vector<std::string>& command);

// While it lives, sockets the calling thread creates belong to `host`'s
// network; they stay there after it ends.
class OnHost {
 public:
  explicit OnHost(const Host& host);
  ~OnHost();
  OnHost(const OnHost&) = delete;
  OnHost& operator=(const OnHost&) = delete;

 private:
  int home_ = -1;
};

// What a command prints on `host` (stdout and stderr), e.g. `ss` there.
std::string outputOn(const Host& host, const std::vector<std::string>& command);

// What runs killed before their destructors (a CTest time-out) left in
// `folder`: each entry whose whole name `pattern` matches, its first group
// the process id of the run that made it, is given to `remove` once that
// process is gone.
void removeLeftoversIn(const std::filesystem::path& folder, const std::string& pattern,
                       const std::function<void(const std::filesystem::path&)>& remove);

namespace hosts {

// Where `ip netns` keeps the namespaces.
inline const std::filesystem::path kNamespaces = "/run/netns";

struct Outcome {
  bool ok;
  std::string output;
};

// Runs `command` (bounded), its stderr folded into its stdout.
Outcome run(const std::vector<std::string>& command);
void runOrThrow(const std::vector<std::string>& command);

// "lanchat-<role>-<this process's id>".
std::string namespaceFor(const std::string& role);
// Throws NetworkUnavailable when this machine cannot make namespaces.
void checkNamespacesPossible();
// Makes the namespace, its loopback up; NetworkUnavailable when it cannot.
void makeNamespace(const std::string& name);
void removeNamespace(const std::string& name) noexcept;
// Namespaces whose names `pattern` matches (its group: the maker's id),
// left by runs that are gone.
void removeLeftoverNamespaces(const std::string& pattern);

// Puts the addresses on the device `end` of `host` and sets it up.
void addAddresses(const Host& host, const std::string& end, const std::string& ipv4, const std::string& ipv6);
// Until the device has a carrier and a queue (its first packets are
// dropped before).
void waitForCarrier(const Host& host, const std::string& end);

// Throws NetworkUnavailable when nftables is missing and cannot be
// installed, or when `rules` cannot be loaded on `host`.
void checkRules(const Host& host, const std::string& rules);

}  // namespace hosts

}  // namespace lan_tests
