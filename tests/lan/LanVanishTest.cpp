// Hosts that vanish from the LAN without a word: a laptop that leaves the
// Wi-Fi, a pulled cable. nftables rules inside the host's namespace drop
// everything on its cable; nothing is closed, nobody is told. The relay has
// to find out by itself, within 45 s, and let the vanished client go (idle,
// or with lines on their way to it), and meanwhile the others' lines never
// wait for it.
//
// Each test waits out that time once, for all of its cases together.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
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
using testing_support::Process;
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
    const std::string why = lan_tests::whyUnavailable([&] { this->network->checkVanishing(); });
    if (!why.empty()) GTEST_SKIP() << "no host can vanish on this machine: " << why;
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

}  // namespace
