#pragma once

// Two hosts on one machine, joined by a cable: two network namespaces and a
// veth pair between them, each end with an IPv4 and an IPv6 address. What
// runs inside one namespace sees only its own loopback and the other host,
// as if it were a machine of its own on a small LAN. A host can vanish from
// the LAN and come back (nftables), and a second cable that delays and
// loses packets can join the two (vde2, see FilteredCable.h).
//
// Needs root and `ip` (iproute2); vanishing needs nftables. The namespaces
// carry this process's id in their names, so parallel runs never meet, and
// are removed when the object goes, also when a test fails; ones left
// behind by a killed run are removed by the next.

#include <memory>
#include <string>
#include <vector>

#include "tests/lan/Hosts.h"

namespace lan_tests {

// The LAN's addresses: a private IPv4 test range and an IPv6 unique local
// prefix, both used only inside the two namespaces.
inline constexpr const char* kRelayIPv4 = "10.203.7.1";
inline constexpr const char* kChatIPv4 = "10.203.7.2";
inline constexpr const char* kRelayIPv6 = "fd00:203:7::1";
inline constexpr const char* kChatIPv6 = "fd00:203:7::2";
// The filtered cable's LAN, beside the first: what goes to these addresses
// takes that cable.
inline constexpr const char* kRelayFilteredIPv4 = "10.203.8.1";
inline constexpr const char* kChatFilteredIPv4 = "10.203.8.2";

class FilteredCable;

class TwoHostNetwork {
 public:
  // A name the chat host can resolve: its hosts file maps it to the relay
  // host's IPv4 address. Any other name is unknown there: names come from
  // that file only, as on a LAN without a name server.
  static constexpr const char* kRelayHostName = "relay.lan";

  TwoHostNetwork();   // throws NetworkUnavailable, or runtime_error when a step fails
  ~TwoHostNetwork();  // removes both namespaces; the cable goes with them
  TwoHostNetwork(const TwoHostNetwork&) = delete;
  TwoHostNetwork& operator=(const TwoHostNetwork&) = delete;

  const Host& relayHost() const { return relay_; }
  const Host& chatHost() const { return chat_; }

  // `command` as run on `host` (commandOn(), Hosts.h).
  static std::vector<std::string> on(const Host& host, const std::vector<std::string>& command) {
    return commandOn(host, command);
  }

  // Makes `host` vanish from the LAN the way a laptop leaving the Wi-Fi or
  // a pulled cable does: rules inside its namespace drop everything on its
  // cables, in and out, address resolution included. Nothing is closed and
  // nobody is told; the programs on either side just stop hearing from each
  // other. restore() takes the rules away again.
  void vanish(const Host& host);
  void restore(const Host& host);
  // Throws NetworkUnavailable when no host can vanish on this machine
  // (nftables missing and not installable, or a kernel without its hooks).
  void checkVanishing() const;

  // Lays the filtered cable beside the first one, with kRelayFilteredIPv4
  // and kChatFilteredIPv4 on its ends. Throws NetworkUnavailable where vde2
  // cannot be had. It passes everything at once until filterCable() tells
  // it otherwise, with one of wirefilter's commands for both directions:
  // "delay 100+50" (100 ms ± 50 ms each way), "loss 5" (5 % lost).
  void addFilteredCable();
  void filterCable(const std::string& command) const;

 private:
  void build();
  void writeNameConfiguration();
  void tearDown() noexcept;
  // The network devices that link `host` to the other one.
  std::vector<std::string> cableEnds(const Host& host) const;
  std::string vanishingRules(const Host& host) const;

  Host relay_;
  Host chat_;
  bool relayMade_ = false;
  bool chatMade_ = false;
  std::unique_ptr<FilteredCable> filtered_;  // ended before the namespaces go
};

}  // namespace lan_tests
