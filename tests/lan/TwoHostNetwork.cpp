#include "tests/lan/TwoHostNetwork.h"

#include <filesystem>
#include <fstream>

#include "tests/lan/FilteredCable.h"
#include "tests/support/Desktop.h"
#include "tests/support/Wait.h"

namespace lan_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The cable's ends, named inside their own namespaces (so never clashing).
constexpr const char* kRelayEnd = "to-chat";
constexpr const char* kChatEnd = "to-relay";
// The filtered cable's ends, tap devices.
constexpr const char* kRelayFilteredEnd = "slow-to-chat";
constexpr const char* kChatFilteredEnd = "slow-to-relay";
// The nftables table that makes a host vanish; its own, so that taking it
// away touches nothing else.
constexpr const char* kVanishTable = "lanchat-vanished";
// Where `ip netns` keeps each namespace's own /etc files.
const fs::path kEtcNetns = "/etc/netns";

using hosts::run;
using hosts::runOrThrow;

// A run killed before its destructor (a CTest timeout) leaves its
// namespaces behind; they are recognised by a process id that is gone.
void removeLeftovers() {
  hosts::removeLeftoverNamespaces("lanchat-(?:relay|chat)-([0-9]+)");
  FilteredCable::removeLeftovers();
}

// A tap device comes with the program that made it, a moment after it started.
void awaitDevice(const Host& host, const std::string& device) {
  const auto made = [&] { return run({"ip", "-n", host.name, "link", "show", device}).ok; };
  if (!testing_support::waitUntil(made, 10s, 20ms)) throw std::runtime_error("no device " + device + " in " + host.name);
}

}  // namespace

TwoHostNetwork::TwoHostNetwork() {
  hosts::checkNamespacesPossible();
  removeLeftovers();
  relay_ = {hosts::namespaceFor("relay"), kRelayIPv4, kRelayIPv6};
  chat_ = {hosts::namespaceFor("chat"), kChatIPv4, kChatIPv6};
  hosts::makeNamespace(relay_.name);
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
  hosts::makeNamespace(chat_.name);
  chatMade_ = true;
  // Created right inside the two namespaces: the machine's own network
  // never sees the cable.
  runOrThrow({"ip", "link", "add", kRelayEnd, "netns", relay_.name, "type", "veth", "peer", "name", kChatEnd,
              "netns", chat_.name});
  for (const auto& [host, end] : {std::pair{&relay_, kRelayEnd}, std::pair{&chat_, kChatEnd}})
    hosts::addAddresses(*host, end, host->ipv4, host->ipv6);
  for (const auto& [host, end] : {std::pair{&relay_, kRelayEnd}, std::pair{&chat_, kChatEnd}})
    hosts::waitForCarrier(*host, end);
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
  const hosts::Outcome seen = run(on(chat_, {"cat", "/etc/nsswitch.conf"}));
  if (!seen.ok || seen.output != nameService)
    throw std::runtime_error("the chat host does not get its own name service configuration: " + seen.output);
}

void TwoHostNetwork::tearDown() noexcept {
  filtered_.reset();  // its switches hold the tap devices, and with them the namespaces
  if (chatMade_) hosts::removeNamespace(chat_.name);
  if (relayMade_) hosts::removeNamespace(relay_.name);
  chatMade_ = relayMade_ = false;
  // Fails, as it should, while other namespaces have files there; an empty
  // one means nothing to `ip`.
  std::error_code ignored;
  fs::remove(kEtcNetns, ignored);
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

void TwoHostNetwork::checkVanishing() const { hosts::checkRules(chat_, vanishingRules(chat_)); }

void TwoHostNetwork::vanish(const Host& host) { runOrThrow(on(host, {"nft", vanishingRules(host)})); }

void TwoHostNetwork::restore(const Host& host) {
  runOrThrow(on(host, {"nft", "delete", "table", "netdev", kVanishTable}));
}

void TwoHostNetwork::addFilteredCable() {
  filtered_ = std::make_unique<FilteredCable>(CableEnd{&relay_, kRelayFilteredEnd}, CableEnd{&chat_, kChatFilteredEnd});
  awaitDevice(relay_, kRelayFilteredEnd);
  awaitDevice(chat_, kChatFilteredEnd);
  hosts::addAddresses(relay_, kRelayFilteredEnd, kRelayFilteredIPv4, "");
  hosts::addAddresses(chat_, kChatFilteredEnd, kChatFilteredIPv4, "");
  hosts::waitForCarrier(relay_, kRelayFilteredEnd);
  hosts::waitForCarrier(chat_, kChatFilteredEnd);
}

void TwoHostNetwork::filterCable(const std::string& command) const {
  if (!filtered_) throw std::logic_error("no filtered cable to filter");
  filtered_->filter(command);
}

}  // namespace lan_tests
