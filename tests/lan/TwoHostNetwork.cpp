#include "tests/lan/TwoHostNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/lan/FilteredCable.h"
#include "tests/support/Desktop.h"
#include "tests/support/Wait.h"

namespace lan_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "lanchat-";
// The cable's ends, named inside their own namespaces (so never clashing).
constexpr const char* kRelayEnd = "to-chat";
constexpr const char* kChatEnd = "to-relay";
// The filtered cable's ends, tap devices.
constexpr const char* kRelayFilteredEnd = "slow-to-chat";
constexpr const char* kChatFilteredEnd = "slow-to-relay";
// The nftables table that makes a host vanish; its own, so that taking it
// away touches nothing else.
constexpr const char* kVanishTable = "lanchat-vanished";
// Where `ip netns` keeps the namespaces and each one's own /etc files.
const fs::path kNamespaces = "/run/netns";
const fs::path kEtcNetns = "/etc/netns";

struct Outcome {
  bool ok;
  std::string output;
};

// Runs `command` (bounded), its stderr folded into its stdout.
Outcome run(const std::vector<std::string>& command) {
  std::vector<std::string> shell{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), command.begin(), command.end());
  const auto result = testing_support::runCommand(shell, 20s);
  return {result.exitCode == 0, result.output};
}

void runOrThrow(const std::vector<std::string>& command) {
  const Outcome outcome = run(command);
  if (!outcome.ok) {
    std::string line;
    for (const auto& word : command) line += word + " ";
    throw std::runtime_error(line + "failed: " + outcome.output);
  }
}

std::string nameFor(const char* role, pid_t pid) { return kPrefix + std::string(role) + "-" + std::to_string(pid); }

void removeNamespace(const std::string& name) noexcept {
  try {
    run({"ip", "netns", "delete", name});
    std::error_code ignored;
    fs::remove_all(kEtcNetns / name, ignored);
  } catch (...) {
  }
}

// A run killed before its destructor (a CTest timeout) leaves its
// namespaces behind; they are recognised by a process id that is gone.
void removeLeftovers() {
  removeLeftoversIn(kNamespaces, "lanchat-(?:relay|chat)-([0-9]+)",
                    [](const fs::path& left) { removeNamespace(left.filename().string()); });
  FilteredCable::removeLeftovers();
}

void addAddresses(const Host& host, const std::string& end, const std::string& ipv4, const std::string& ipv6) {
  runOrThrow({"ip", "-n", host.name, "address", "add", ipv4 + "/24", "dev", end});
  if (!ipv6.empty()) runOrThrow({"ip", "-n", host.name, "address", "add", ipv6 + "/64", "dev", end, "nodad"});
  runOrThrow({"ip", "-n", host.name, "link", "set", end, "up"});
}

// A cable's end reports a carrier a moment after both ends are up, and gets
// its queue a moment after that; until then its first packets are dropped
// (queue "noop") and a connect waits for a retransmission.
void waitForCarrier(const Host& host, const std::string& end) {
  const auto up = [&] {
    const std::string link = run({"ip", "-n", host.name, "-o", "link", "show", end}).output;
    return link.find("LOWER_UP") != std::string::npos && link.find("qdisc noop") == std::string::npos;
  };
  if (!testing_support::waitUntil(up, 10s, 20ms)) throw std::runtime_error("no carrier on " + end + " in " + host.name);
}

// A tap device comes with the program that made it, a moment after it started.
void awaitDevice(const Host& host, const std::string& device) {
  const auto made = [&] { return run({"ip", "-n", host.name, "link", "show", device}).ok; };
  if (!testing_support::waitUntil(made, 10s, 20ms)) throw std::runtime_error("no device " + device + " in " + host.name);
}

}  // namespace

TwoHostNetwork::TwoHostNetwork() {
  if (::geteuid() != 0) throw NetworkUnavailable("network namespaces need root (CI runs as root)");
  if (!testing_support::onPath({"ip"}) && !testing_support::installPackages({"iproute2"}))
    throw NetworkUnavailable("`ip` (iproute2) is missing and cannot be installed here");
  removeLeftovers();
  relay_ = {nameFor("relay", ::getpid()), kRelayIPv4, kRelayIPv6};
  chat_ = {nameFor("chat", ::getpid()), kChatIPv4, kChatIPv6};
  const Outcome made = run({"ip", "netns", "add", relay_.name});
  if (!made.ok) throw NetworkUnavailable("cannot create a network namespace here: " + made.output);
  relayMade_ = true;
  try {
    build();
  } catch (...) {
    tearDown();
    throw;
  }
}

TwoHostNetwork::~TwoHostNetwork() { tearDown(); }

void TwoHostNetwork::build() {
  runOrThrow({"ip", "netns", "add", chat_.name});
  chatMade_ = true;
  // Created right inside the two namespaces: the machine's own network
  // never sees the cable.
  runOrThrow({"ip", "link", "add", kRelayEnd, "netns", relay_.name, "type", "veth", "peer", "name", kChatEnd,
              "netns", chat_.name});
  for (const auto& [host, end] : {std::pair{&relay_, kRelayEnd}, std::pair{&chat_, kChatEnd}}) {
    runOrThrow({"ip", "-n", host->name, "link", "set", "lo", "up"});
    addAddresses(*host, end, host->ipv4, host->ipv6);
  }
  for (const auto& [host, end] : {std::pair{&relay_, kRelayEnd}, std::pair{&chat_, kChatEnd}})
    waitForCarrier(*host, end);
  writeNameConfiguration();
}

// The chat host resolves names from its own hosts file only: the machine's
// name servers are out of its reach, and a lookup that tried them would fail
// as a temporary failure rather than as an unknown name.
void TwoHostNetwork::writeNameConfiguration() {
  const fs::path dir = kEtcNetns / chat_.name;
  fs::create_directories(dir);
  const std::string nameService = "hosts: files\n";
  std::ofstream(dir / "nsswitch.conf") << nameService;
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 localhost\n"
                               << relay_.ipv4 << " " << kRelayHostName << "\n";
  const Outcome seen = run(on(chat_, {"cat", "/etc/nsswitch.conf"}));
  if (!seen.ok || seen.output != nameService)
    throw std::runtime_error("the chat host does not get its own name service configuration: " + seen.output);
}

void TwoHostNetwork::tearDown() noexcept {
  filtered_.reset();  // its switches hold the tap devices, and with them the namespaces
  if (chatMade_) removeNamespace(chat_.name);
  if (relayMade_) removeNamespace(relay_.name);
  chatMade_ = relayMade_ = false;
  // Fails, as it should, while other namespaces have files there; an empty
  // one means nothing to `ip`.
  std::error_code ignored;
  fs::remove(kEtcNetns, ignored);
}

std::vector<std::string> TwoHostNetwork::on(const Host& host, const std::vector<std::string>& command) {
  std::vector<std::string> inside{"ip", "netns", "exec", host.name};
  inside.insert(inside.end(), command.begin(), command.end());
  return inside;
}

std::vector<std::string> TwoHostNetwork::cableEnds(const Host& host) const {
  const bool relay = host.name == relay_.name;
  std::vector<std::string> ends{relay ? kRelayEnd : kChatEnd};
  if (filtered_) ends.emplace_back(relay ? kRelayFilteredEnd : kChatFilteredEnd);
  return ends;
}

// Hooks on the devices themselves (netdev ingress and egress): they see
// every frame, address resolution included, and a packet dropped on its way
// out is lost silently, as on a cable nobody listens to, instead of failing
// the send with EPERM as a drop in the IP output hook would.
std::string TwoHostNetwork::vanishingRules(const Host& host) const {
  std::string rules = std::string("add table netdev ") + kVanishTable;
  int chain = 0;
  for (const std::string& end : cableEnds(host))
    for (const char* hook : {"ingress", "egress"})
      rules += std::string(" ; add chain netdev ") + kVanishTable + " drop" + std::to_string(chain++) +
               " { type filter hook " + hook + " device \"" + end + "\" priority -500 ; policy drop ; }";
  return rules;
}

void TwoHostNetwork::checkVanishing() const {
  if (!testing_support::onPath({"nft"}) && !testing_support::installPackages({"nftables"}))
    throw NetworkUnavailable("nftables (`nft`) is missing and cannot be installed here");
  const Outcome checked = run(on(chat_, {"nft", "--check", vanishingRules(chat_)}));
  if (!checked.ok) throw NetworkUnavailable("nftables cannot drop a host's traffic here: " + checked.output);
}

void TwoHostNetwork::vanish(const Host& host) { runOrThrow(on(host, {"nft", vanishingRules(host)})); }

void TwoHostNetwork::restore(const Host& host) {
  runOrThrow(on(host, {"nft", "delete", "table", "netdev", kVanishTable}));
}

void TwoHostNetwork::addFilteredCable() {
  filtered_ = std::make_unique<FilteredCable>(CableEnd{&relay_, kRelayFilteredEnd}, CableEnd{&chat_, kChatFilteredEnd});
  awaitDevice(relay_, kRelayFilteredEnd);
  awaitDevice(chat_, kChatFilteredEnd);
  addAddresses(relay_, kRelayFilteredEnd, kRelayFilteredIPv4, "");
  addAddresses(chat_, kChatFilteredEnd, kChatFilteredIPv4, "");
  waitForCarrier(relay_, kRelayFilteredEnd);
  waitForCarrier(chat_, kChatFilteredEnd);
}

void TwoHostNetwork::filterCable(const std::string& command) const {
  if (!filtered_) throw std::logic_error("no filtered cable to filter");
  filtered_->filter(command);
}

OnHost::OnHost(const Host& host) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open((kNamespaces / host.name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!entered) {
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error("cannot enter the network of " + host.name);
  }
}

OnHost::~OnHost() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

std::string outputOn(const Host& host, const std::vector<std::string>& command) {
  return run(TwoHostNetwork::on(host, command)).output;
}

void removeLeftoversIn(const fs::path& folder, const std::string& pattern,
                       const std::function<void(const fs::path&)>& remove) {
  const std::regex named(pattern);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, match, named)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[1]));
    if (::kill(owner, 0) != 0 && errno == ESRCH) remove(entry.path());
  }
}

}  // namespace lan_tests
