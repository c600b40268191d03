// Hosts that vanish from the LAN without a word: a laptop that leaves the
// Wi-Fi, a pulled cable. nftables rules inside the host's namespace drop
// everything on its cable; nothing is closed, nobody is told. Both ends of
// a chat connection have to find out by themselves, within 45 s: the relay
// lets the vanished client go (idle, or with lines on their way to it), and
// meanwhile the others' lines never wait for it; a chat window reports its
// vanished relay and can connect again once the relay's host is back.
//
// Each test waits out that time once, for all of its cases together.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Protocol.h"
#include "tests/lan/Chatters.h"
#include "tests/lan/LanFixture.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using lan_tests::Chatters;
using lan_tests::Clock;
using lan_tests::describe;
using lan_tests::figuresOf;
using lan_tests::Host;
using lan_tests::OnHost;
using lan_tests::WaitFigures;
using testing_support::ChatWindow;
using testing_support::Process;
using testing_support::reported;
using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// A vanished peer is noticed within this, at either end.
constexpr auto kNoticeLimit = 45s;
// How long a test waits for it before it gives up: past the limit, so that
// a late notice shows its figure, and well short of never.
constexpr auto kWaitAtMost = 60s;
// Lines of the others may wait this much longer than they do while nobody
// vanishes (one of them waiting for a vanished client costs 2 s or more).
constexpr double kExtraWaitMs = 1000;
constexpr int kLinesPerSecond = 20;

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool withinNoticeLimit(const std::optional<double>& seconds) {
  return seconds && *seconds <= std::chrono::duration<double>(kNoticeLimit).count();
}

// "37.4 s", or that it never came.
std::string secondsText(const std::optional<double>& seconds) {
  if (!seconds) return "not within " + std::to_string(kWaitAtMost.count()) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", *seconds);
  return text;
}

// A LAN fixture, skipped where hosts cannot vanish.
template <typename Fixture>
class WhereHostsCanVanish : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->IsSkipped()) return;
    if (const std::string why = this->whyHostsCannotVanish(); !why.empty()) GTEST_SKIP() << why;
  }
};

// How many sockets to `peerAddress` each process on `host` holds: `ss -p`
// names the owner of each one in its last column,
// users:(("Server",pid=123,fd=7)). A socket its process has let go
// (closed, reset, or orphaned to the kernel) has no owner.
std::map<long, std::size_t> socketsHeldTo(const Host& host, const std::string& peerAddress) {
  std::map<long, std::size_t> held;
  for (const auto& socket : lan_tests::socketsOn(host, {"-p", "dst", peerAddress})) {
    const std::string& users = socket.back();
    for (std::size_t at = users.find("pid="); at != std::string::npos; at = users.find("pid=", at + 4))
      ++held[std::stol(users.substr(at + 4))];
  }
  return held;
}

// ---- The relay's end: its clients' host vanishes.

class LanVanishedClients : public WhereHostsCanVanish<lan_tests::LanHosts> {};

// One relay and its clients: chatters on the relay's own host, who go on,
// and clients on the chat host, which vanishes.
struct Crowd {
  const char* name;
  int chatters;   // on the relay host, kLinesPerSecond each
  int vanishing;  // on the chat host
};

const Crowd kCrowds[] = {
    {"nobody vanishes", 5, 0},
    {"an idle client vanishes", 0, 1},
    {"one busy client vanishes", 5, 1},
    {"ten busy clients vanish at once", 5, 10},
};

// A crowd while the test runs: its relay on a port of its own, the chat
// (chatters and the busy vanishing clients), or the idle client.
struct CrowdRun {
  CrowdRun(const Crowd& c, unsigned short p) : crowd(c), port(p) {}

  const Crowd& crowd;
  unsigned short port;
  std::unique_ptr<Process> relay;
  Chatters chat;
  std::vector<std::size_t> vanishing;         // their members in the chat
  std::unique_ptr<TestPeer> idle;             // of a crowd without chatters
  std::optional<double> firstLetGo, allLetGo;  // seconds after the vanishing
  WaitFigures waits;                           // the chatters'
};

// Every crowd at once, so that the 35-45 s that noticing takes are waited
// out once: each crowd has a relay of its own. The relay must let every
// vanished client go within 45 s, and while it has not, the chatters'
// lines must not wait for it: their longest wait stays within 1 s of the
// longest while nobody vanishes (measured at the same time on the same
// machine, so a slow machine slows both alike).
TEST_F(LanVanishedClients, RelayLetsThemGoWithin45sAndTheOthersLinesNeverWaitForThem) {
  std::vector<std::unique_ptr<CrowdRun>> runs;
  unsigned short port = 4001;
  for (const Crowd& crowd : kCrowds) {
    auto run = std::make_unique<CrowdRun>(crowd, port++);
    ASSERT_NO_FATAL_FAILURE(startRelay(run->relay, {":" + std::to_string(run->port)}, run->port)) << crowd.name;
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) {
    {
      OnHost onRelayHost(relayHost());
      for (int i = 0; i < run->crowd.chatters; ++i) run->chat.add(TestPeer("127.0.0.1", run->port), kLinesPerSecond);
    }
    OnHost onChatHost(chatHost());
    if (run->crowd.chatters == 0) {
      run->idle = std::make_unique<TestPeer>(lan_tests::kRelayIPv4, run->port);
      run->idle->send("idle> here\n");
      ASSERT_EQ(run->idle->readBytes(12), "idle> here\r\n") << run->crowd.name;
      continue;
    }
    for (int i = 0; i < run->crowd.vanishing; ++i)
      run->vanishing.push_back(run->chat.add(TestPeer(lan_tests::kRelayIPv4, run->port), 0));
  }
  for (auto& run : runs) {
    if (run->crowd.chatters > 0) {
      ASSERT_TRUE(run->chat.start()) << run->crowd.name << ": the chat never started";
    }
  }
  std::this_thread::sleep_for(3s);

  network->vanish(chatHost());
  const auto vanishedAt = Clock::now();
  for (auto& run : runs)
    for (std::size_t member : run->vanishing) run->chat.forget(member);
  const auto everyoneLetGo = [&] {
    const auto held = socketsHeldTo(relayHost(), chatHost().ipv4);
    const double now = secondsSince(vanishedAt);
    bool all = true;
    for (auto& run : runs) {
      if (run->crowd.vanishing == 0) continue;
      const auto found = held.find(run->relay->pid());
      const std::size_t holds = found == held.end() ? 0 : found->second;
      if (!run->firstLetGo && holds < static_cast<std::size_t>(run->crowd.vanishing)) run->firstLetGo = now;
      if (!run->allLetGo && holds == 0) run->allLetGo = now;
      all = all && run->allLetGo.has_value();
    }
    return all;
  };
  waitUntil(everyoneLetGo, kWaitAtMost, 250ms);

  for (auto& run : runs) {
    if (run->crowd.chatters == 0) continue;
    EXPECT_TRUE(run->chat.finish(30s)) << run->crowd.name << ": lines still missing 30 s after the last was sent";
    EXPECT_EQ(run->chat.orderProblems(), "") << run->crowd.name << ": every line once, in one order, at the others";
    run->waits = figuresOf(run->chat.waits([&](std::size_t receiver, const Chatters::Arrival&) {
      return !run->chat.forgotten(receiver);
    }));
  }

  std::printf("figure: | clients on the relay | the others' longest wait | p99 | vanished clients let go after |\n");
  const WaitFigures& quiet = runs.front()->waits;
  for (const auto& run : runs) {
    const bool chats = run->crowd.chatters > 0;
    const std::string letGo = run->crowd.vanishing == 0 ? "-"
                              : run->crowd.vanishing == 1
                                  ? secondsText(run->allLetGo)
                                  : secondsText(run->firstLetGo) + " (first) to " + secondsText(run->allLetGo) + " (last)";
    std::printf("figure: | %s | %s | %s | %s |\n", run->crowd.name,
                chats ? (std::to_string(std::lround(run->waits.max)) + " ms").c_str() : "-",
                chats ? (std::to_string(std::lround(run->waits.p99)) + " ms").c_str() : "-", letGo.c_str());
    if (chats) std::printf("figure: %s: the others' waits %s\n", run->crowd.name, describe(run->waits).c_str());

    if (run->crowd.vanishing == 0) continue;
    EXPECT_TRUE(withinNoticeLimit(run->allLetGo))
        << run->crowd.name << ": the relay let its vanished clients go after " << secondsText(run->allLetGo) << "\n"
        << run->relay->stderrText();
    if (chats) {
      EXPECT_LE(run->waits.max, quiet.max + kExtraWaitMs)
          << run->crowd.name << ": the others' lines waited for the vanished (" << describe(run->waits)
          << "); while nobody vanished they waited " << describe(quiet);
    }
  }
}

// ---- The window's end: its relay's host vanishes.

class LanVanishedRelay : public WhereHostsCanVanish<lan_tests::Lan> {
 protected:
  // The peer column's start for the chat host in the relay host's `ss`.
  std::string fromChatHost() const { return chatHost().ipv4 + ":"; }
};

// Two windows on the chat host: ann only reads, bob sends while the relay
// is gone. Both report the timed-out connection in a box within 45 s at a
// poll, and are unconnected then: once the relay's host is back and the
// boxes are answered, 접속 connects again and the chat goes on. A peer on
// the relay's own host reads what reaches the relay.
TEST_F(LanVanishedRelay, WindowsReportItWithin45sAndConnectAgainOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(startRelay({}, protocol::kPort));
  std::unique_ptr<TestPeer> observer;
  {
    OnHost onRelayHost(relayHost());
    observer = std::make_unique<TestPeer>("127.0.0.1", protocol::kPort);
  }
  ChatWindow ann = openChatWindow(lan_tests::kRelayIPv4);
  ASSERT_FALSE(ann.window.empty()) << ann.process->stderrText();
  ChatWindow bob = openChatWindow(lan_tests::kRelayIPv4);
  ASSERT_FALSE(bob.window.empty()) << bob.process->stderrText();
  desktop->clickConnect(ann);
  desktop->clickConnect(bob);
  std::set<std::string> before;
  ASSERT_TRUE(waitUntil([&] { return (before = connectionsFrom(fromChatHost(), protocol::kPort)).size() == 2; }, 20s))
      << ann.process->stderrText() << bob.process->stderrText();
  desktop->say(ann, "ann", "before");
  ASSERT_EQ(observer->readBytes(13), "ann> before\r\n");

  network->vanish(relayHost());
  const auto vanishedAt = Clock::now();
  desktop->say(bob, "bob", "still there?");
  // The box says "Socket Error # 10060" and "Connection timed out." on two lines; stderr has it on one.
  const std::string timedOut = "Socket Error # 10060: Connection timed out.";
  std::optional<double> annTold, bobTold;
  waitUntil(
      [&] {
        if (!annTold && reported(ann, timedOut, 0ms)) annTold = secondsSince(vanishedAt);
        if (!bobTold && reported(bob, timedOut, 0ms)) bobTold = secondsSince(vanishedAt);
        return annTold && bobTold;
      },
      kWaitAtMost, 100ms);
  std::printf("figure: | a window only reading | its vanished relay reported after %s |\n",
              secondsText(annTold).c_str());
  std::printf("figure: | a window sending while the relay is gone | its vanished relay reported after %s |\n",
              secondsText(bobTold).c_str());
  EXPECT_TRUE(withinNoticeLimit(annTold)) << "the reading window reported after " << secondsText(annTold) << "\n"
                                          << ann.process->stderrText();
  EXPECT_TRUE(withinNoticeLimit(bobTold)) << "the sending window reported after " << secondsText(bobTold) << "\n"
                                          << bob.process->stderrText();
  ASSERT_TRUE(annTold && bobTold) << "no report, nothing more to check";
  ASSERT_TRUE(boxesShown(2)) << "each report shows in a box titled Client";

  network->restore(relayHost());
  for (const std::string& box : desktop->reportBoxes()) desktop->answer(box);
  ASSERT_TRUE(boxesShown(0)) << "OK closes the boxes";
  desktop->clickConnect(ann);
  desktop->clickConnect(bob);
  const auto newConnections = [&] {
    std::size_t fresh = 0;
    for (const auto& peer : connectionsFrom(fromChatHost(), protocol::kPort)) fresh += before.count(peer) == 0;
    return fresh == 2;
  };
  ASSERT_TRUE(waitUntil(newConnections, 20s)) << "접속 connects both windows again\n"
                                              << ann.process->stderrText() << bob.process->stderrText();
  // The name fields still hold the names typed before.
  desktop->say(ann, "", "back");
  EXPECT_EQ(observer->readBytes(13 + 11), "ann> before\r\nann> back\r\n");
  desktop->say(bob, "", "back too");
  EXPECT_EQ(observer->readBytes(13 + 11 + 15), "ann> before\r\nann> back\r\nbob> back too\r\n");
}

}  // namespace
