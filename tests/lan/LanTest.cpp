// The chat across a real LAN: the relay on one host, two chat windows on
// another, the hosts being two network namespaces joined by a veth pair on
// this machine. The windows are real Client programs on a private X server,
// driven with xdotool; a plain TCP peer on the chat host reads the exact
// bytes that go round, and `ss` on the relay host tells where its
// connections come from.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "tests/lan/LanFixture.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using lan_tests::Host;
using lan_tests::Lan;
using lan_tests::OnHost;
using lan_tests::TwoHostNetwork;
using testing_support::ChatWindow;
using testing_support::reported;
using testing_support::TestListener;
using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;
using LanNetwork = lan_tests::LanHosts;

// This process's children that still run (or have not been waited for).
std::size_t childrenOf(pid_t parent) {
  std::size_t children = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // pid (name) state ppid ...: the name may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) ++children;
  }
  return children;
}

// The network itself, with plain sockets: each host reaches the other over
// both families, a host's loopback is its own, and nothing is left behind.
TEST_F(LanNetwork, HostsReachEachOtherOverBothFamiliesAndVanishAfterwards) {
  const Host relayHost = network->relayHost();
  const Host chatHost = network->chatHost();
  std::unique_ptr<TestListener> anyAddress, loopbackOnly;
  {
    OnHost onRelayHost(relayHost);
    anyAddress = std::make_unique<TestListener>("::");
    loopbackOnly = std::make_unique<TestListener>("127.0.0.1");
  }
  {
    OnHost onChatHost(chatHost);
    for (const char* address : {lan_tests::kRelayIPv4, lan_tests::kRelayIPv6}) {
      TestPeer peer(address, anyAddress->port());
      EXPECT_NO_THROW(anyAddress->accept(10s)) << address;
    }
    EXPECT_THROW(TestPeer("127.0.0.1", loopbackOnly->port()), std::runtime_error)
        << "the chat host's loopback is its own";
  }
  anyAddress.reset();
  loopbackOnly.reset();

  network.reset();
  for (const auto& host : {relayHost, chatHost})
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + host.name)) << host.name;
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + chatHost.name));
}

// A vanished host hears nothing and is heard by nobody, but nothing is
// closed: once it is back, the bytes sent meanwhile arrive on the same
// connection.
TEST_F(LanNetwork, AVanishedHostIsCutOffWithNothingClosedUntilItIsBack) {
  if (const std::string why = whyHostsCannotVanish(); !why.empty()) GTEST_SKIP() << why;
  auto [client, server] = lan_tests::connectAcross(*network, lan_tests::kRelayIPv4);

  network->vanish(network->chatHost());
  client.send("sent while gone\n");
  server.send("answered while gone\n");
  EXPECT_EQ(server.readFor(1s), "") << "nothing reaches the relay host";
  EXPECT_EQ(client.readFor(1s), "") << "nothing reaches the vanished host";

  network->restore(network->chatHost());
  EXPECT_EQ(server.readBytes(16, 20s), "sent while gone\n") << "the connection outlived the vanishing";
  EXPECT_EQ(client.readBytes(20, 20s), "answered while gone\n");
}

// The filtered cable: its own addresses, a delay both ways, a command the
// filter refuses is an error, and its programs go with the network.
TEST_F(LanNetwork, TheFilteredCableDelaysBothWaysAndItsProgramsGoWithTheNetwork) {
  if (const std::string why = whyNoFilteredCable(); !why.empty()) GTEST_SKIP() << why;
  {
    auto [client, server] = lan_tests::connectAcross(*network, lan_tests::kRelayFilteredIPv4);
    network->filterCable("delay 100+50");
    const auto sent = std::chrono::steady_clock::now();
    client.send("ping\n");
    ASSERT_EQ(server.readBytes(5), "ping\n");
    server.send("pong\n");
    ASSERT_EQ(client.readBytes(5), "pong\n");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms) << "at least 50 ms each way";
    EXPECT_NO_THROW(network->filterCable("loss 5"));
    EXPECT_THROW(network->filterCable("no-such-command"), std::runtime_error);
  }

  network.reset();
  EXPECT_EQ(childrenOf(::getpid()), 0u) << "the switches and the filter have ended";
}

// One way across the LAN: how the relay is started, the address each window
// is given, and what the chat host looks like from the relay's side.
struct Route {
  const char* name;
  std::vector<std::string> relayArguments;
  std::string windowArgument;
  std::string peerAddress;  // where the plain peer connects
  unsigned short port;
  std::string seenFrom;  // the start of the peer column in the relay host's `ss`
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

const Route kRoutes[] = {
    // No argument: every IPv4 address, port 1234, as a relay always started.
    {"IPv4", {}, lan_tests::kRelayIPv4, lan_tests::kRelayIPv4, protocol::kPort, std::string(lan_tests::kChatIPv4) + ":"},
    // Dual-stack on a port of its own; the windows come over IPv6.
    {"IPv6",
     {"[::]:4000"},
     "[" + std::string(lan_tests::kRelayIPv6) + "]:4000",
     lan_tests::kRelayIPv6,
     4000,
     "[" + std::string(lan_tests::kChatIPv6) + "]:"},
    // A name from the chat host's hosts file, looked up when connecting.
    {"HostName",
     {},
     TwoHostNetwork::kRelayHostName,
     lan_tests::kRelayIPv4,
     protocol::kPort,
     std::string(lan_tests::kChatIPv4) + ":"},
};

class LanChat : public Lan, public ::testing::WithParamInterface<Route> {};

TEST_P(LanChat, TwoWindowsOnOneHostChatThroughTheRelayOnTheOther) {
  const Route& route = GetParam();
  ASSERT_NO_FATAL_FAILURE(startRelay(route.relayArguments, route.port));
  std::unique_ptr<TestPeer> peer;
  {
    OnHost onChatHost(chatHost());
    peer = std::make_unique<TestPeer>(route.peerAddress, route.port);
  }
  ChatWindow ann = openChatWindow(route.windowArgument);
  ASSERT_FALSE(ann.window.empty()) << ann.process->stderrText();
  ChatWindow bob = openChatWindow(route.windowArgument);
  ASSERT_FALSE(bob.window.empty()) << bob.process->stderrText();

  desktop->clickConnect(ann);
  desktop->clickConnect(bob);
  ASSERT_TRUE(waitUntil([&] { return connectionsFrom(route.seenFrom, route.port).size() == 3; }, 20s))
      << "the peer and both windows, all from the chat host\n"
      << lan_tests::outputOn(relayHost(), {"ss", "-tn"}) << ann.process->stderrText()
      << bob.process->stderrText();

  const std::string annLine = "ann> 안녕하세요 hello\r\n";
  const std::string bobLine = "bob> 반가워요 " + std::string(route.name) + "\r\n";
  desktop->say(ann, "ann", "안녕하세요 hello");
  EXPECT_EQ(peer->readBytes(annLine.size()), annLine);
  desktop->say(bob, "bob", "반가워요 " + std::string(route.name));
  EXPECT_EQ(peer->readBytes(annLine.size() + bobLine.size()), annLine + bobLine);
  EXPECT_EQ(peer->readFor(300ms), annLine + bobLine) << "each line once";

  // The relay's orderly end reaches both windows across the cable.
  relay->signal(SIGTERM);
  EXPECT_EQ(relay->waitExit(20s), 0) << relay->stderrText();
  EXPECT_TRUE(reported(ann, "Connection Closed Gracefully.")) << ann.process->stderrText();
  EXPECT_TRUE(reported(bob, "Connection Closed Gracefully.")) << bob.process->stderrText();
  EXPECT_EQ(ann.process->stderrText().find("Socket Error"), std::string::npos) << ann.process->stderrText();
  EXPECT_EQ(bob.process->stderrText().find("Socket Error"), std::string::npos) << bob.process->stderrText();
}

INSTANTIATE_TEST_SUITE_P(Routes, LanChat, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& route) { return std::string(route.param.name); });

TEST_F(Lan, RelayKeptToItsOwnHostRefusesTheOtherHost) {
  ASSERT_NO_FATAL_FAILURE(startRelay({"127.0.0.1"}, protocol::kPort));
  ChatWindow chat = openChatWindow(lan_tests::kRelayIPv4);
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop->clickConnect(chat);
  EXPECT_TRUE(reported(chat, "Socket Error # 10061: Connection refused.")) << chat.process->stderrText();
  EXPECT_TRUE(boxesShown(1)) << "the report shows in a box titled Client";

  // Refused for the other host only: on its own host the relay serves.
  OnHost onRelayHost(relayHost());
  TestPeer local("127.0.0.1", protocol::kPort);
  local.send("local> still here\n");
  EXPECT_EQ(local.readBytesAndAnyExtra(19), "local> still here\r\n");
}

TEST_F(Lan, UnknownHostNameGivesHostNotFoundAndTheWindowGoesOn) {
  ChatWindow chat = openChatWindow("no-such-host.invalid");
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  const std::string report = "Socket Error # 11001: Host not found.";  // one line on stderr
  desktop->clickConnect(chat);
  EXPECT_TRUE(reported(chat, report)) << chat.process->stderrText();
  ASSERT_TRUE(boxesShown(1)) << "the report shows in a box titled Client";

  desktop->answer(desktop->reportBoxes().front());
  ASSERT_TRUE(boxesShown(0)) << "OK closes the box";
  desktop->clickConnect(chat);
  EXPECT_TRUE(reported(chat, report, 10s, 2)) << "the window answers a second click the same way\n"
                                              << chat.process->stderrText();
  EXPECT_TRUE(boxesShown(1));
}

}  // namespace
