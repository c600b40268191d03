#pragma once

// What the LAN tests share: the two hosts, the relay program on one of
// them, `ss` there to see its connections, and chat windows on a private X
// server for the tests that drive real windows.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/lan/TwoHostNetwork.h"
#include "tests/support/ChatDesktop.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"

namespace lan_tests {

// The fields of each line `ss -Htn` prints on `host` with `options`: the
// state (left out under a state filter), Recv-Q, Send-Q, local
// address:port, peer address:port, then the process when asked (-p).
std::vector<std::vector<std::string>> socketsOn(const Host& host, const std::vector<std::string>& options);

std::string portFilter(unsigned short port);

// Runs `step` (a part of the network this machine may not have); what
// NetworkUnavailable said when it threw that, else nothing.
std::string whyUnavailable(const std::function<void()>& step);

// Both ends of one connection across the LAN: `client` on the chat host,
// connected to `server`, accepted on the relay host at `relayAddress`.
struct Connection {
  testing_support::TestPeer client;
  testing_support::TestPeer server;
};
Connection connectAcross(const TwoHostNetwork& network, const char* relayAddress);

// The two hosts, or a skip that says why this machine cannot have them.
class LanHosts : public ::testing::Test {
 protected:
  void SetUp() override;

  const Host& relayHost() const { return network->relayHost(); }
  const Host& chatHost() const { return network->chatHost(); }

  // For a test that needs more of the network: empty when it is there,
  // otherwise why this machine cannot have it, as the skip says it. The
  // filtered cable is laid on the way.
  std::string whyHostsCannotVanish() const;
  std::string whyNoFilteredCable();

  // The relay program on the relay host, headless, with `arguments`, put
  // into `relay`; returns once it listens on `port` there. `program` is the
  // built Server unless a test names another (a package's).
  void startRelay(std::unique_ptr<testing_support::Process>& relay, const std::vector<std::string>& arguments,
                  unsigned short port, const std::string& program = SERVER_PATH);

  // The relay's established connections on `port` that come from
  // `peerPrefix` (the chat host's address as `ss` writes it, e.g.
  // "10.203.7.2:"), by their peer's address and port.
  std::set<std::string> connectionsFrom(const std::string& peerPrefix, unsigned short port) const;

  std::unique_ptr<TwoHostNetwork> network;  // outlives every program of a test
};

// The two hosts and a desktop for chat windows on the chat host.
class Lan : public LanHosts {
 protected:
  void SetUp() override;

  void startRelay(const std::vector<std::string>& arguments, unsigned short port) {
    LanHosts::startRelay(relay, arguments, port);
  }

  // A chat window on the chat host, started as `Client <address>`.
  testing_support::ChatWindow openChatWindow(const std::string& address);

  bool boxesShown(std::size_t count) const;

  std::unique_ptr<testing_support::ChatDesktop> desktop;
  std::unique_ptr<testing_support::Process> relay;
};

}  // namespace lan_tests
