#pragma once

// Two hosts on one machine, joined by a cable: two network namespaces and a
// veth pair between them, each end with an IPv4 and an IPv6 address. What
// runs inside one namespace sees only its own loopback and the other host,
// as if it were a machine of its own on a small LAN.
//
// Needs root and `ip` (iproute2). The namespaces carry this process's id in
// their names, so parallel runs never meet, and are removed when the object
// goes, also when a test fails; ones left behind by a killed run are removed
// by the next.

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

// The LAN's addresses: a private IPv4 test range and an IPv6 unique local
// prefix, both used only inside the two namespaces.
inline constexpr const char* kRelayIPv4 = "10.203.7.1";
inline constexpr const char* kChatIPv4 = "10.203.7.2";
inline constexpr const char* kRelayIPv6 = "fd00:203:7::1";
inline constexpr const char* kChatIPv6 = "fd00:203:7::2";

struct Host {
  std::string name;  // the network namespace
  std::string ipv4;  // its address on the cable, e.g. "10.203.7.1"
  std::string ipv6;  // e.g. "fd00:203:7::1" (usable at once: no duplicate detection)
};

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

  // `command` as run on `host`: behind `ip netns exec`, which also puts the
  // host's own hosts file and name service configuration in place.
  static std::vector<std::string> on(const Host& host, const std::vector<std::string>& command);

 private:
  void build();
  void waitForCarrier() const;
  void writeNameConfiguration();
  void tearDown() noexcept;

  Host relay_;
  Host chat_;
  bool relayMade_ = false;
  bool chatMade_ = false;
};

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

}  // namespace lan_tests
