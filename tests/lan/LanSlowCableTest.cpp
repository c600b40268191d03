// The chat across a bad cable: beside the good one (the veth pair), a
// second cable between the hosts goes through vde's wirefilter, which
// delays every packet by 100 ms ± 50 ms each way, and then also loses 5 %
// of them. Five clients chat over the good cable at 20 lines/s each; one
// client sits behind the bad one and chats a little too. Every line must
// reach every client once and in the one order, the far one included; the
// clients on the good cable must not wait for the far one; and the far one
// gets each line about one link delay after it was sent, not two. The
// figures it prints are the ones the README gives.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "protocol/Protocol.h"
#include "tests/lan/Chatters.h"
#include "tests/lan/LanFixture.h"

namespace {

using lan_tests::Chatters;
using lan_tests::Clock;
using lan_tests::describe;
using lan_tests::figuresOf;
using lan_tests::OnHost;
using testing_support::TestPeer;
using namespace std::chrono_literals;

constexpr int kNearbyChatters = 5;
constexpr int kLinesPerSecond = 20;
constexpr int kFarLinesPerSecond = 2;
constexpr auto kPhase = 6s;  // how long each filter setting lasts

class LanSlowCable : public lan_tests::LanHosts {
 protected:
  void SetUp() override {
    LanHosts::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = whyNoFilteredCable(); !why.empty()) GTEST_SKIP() << why;
  }

  std::unique_ptr<testing_support::Process> relay;
};

TEST_F(LanSlowCable, EveryLineCrossesADelayedLossyCableOnceAndInOrderAndTheOthersDoNotWaitForIt) {
  ASSERT_NO_FATAL_FAILURE(startRelay(relay, {}, protocol::kPort));
  network->filterCable("delay 100+50");
  Chatters chat;
  std::size_t far = 0;
  {
    OnHost onChatHost(chatHost());
    for (int i = 0; i < kNearbyChatters; ++i) chat.add(TestPeer(lan_tests::kRelayIPv4, protocol::kPort), kLinesPerSecond);
    far = chat.add(TestPeer(lan_tests::kRelayFilteredIPv4, protocol::kPort), kFarLinesPerSecond);
  }
  ASSERT_TRUE(chat.start()) << "a line from the first client never reached them all\n" << relay->stderrText();
  std::this_thread::sleep_for(kPhase);
  const auto lossFrom = Clock::now();
  network->filterCable("loss 5");
  std::this_thread::sleep_for(kPhase);
  ASSERT_TRUE(chat.finish(30s)) << "lines still missing 30 s after the last was sent: " << chat.orderProblems();
  EXPECT_EQ(chat.orderProblems(), "") << "every line once, in one and the same order, at every client";

  const auto toFar = [&](bool lossy) {
    return figuresOf(chat.waits([&](std::size_t receiver, const Chatters::Arrival& a) {
      return receiver == far && a.sender != far && (a.sent >= lossFrom) == lossy;
    }));
  };
  const auto farDelayed = toFar(false);
  const auto farLossy = toFar(true);
  const auto nearby = figuresOf(
      chat.waits([&](std::size_t receiver, const Chatters::Arrival& a) { return receiver != far && a.sender != far; }));
  std::printf("figure: behind 100 ms +- 50 ms: %s\n", describe(farDelayed).c_str());
  std::printf("figure: behind 100 ms +- 50 ms and 5 %% loss: %s\n", describe(farLossy).c_str());
  std::printf("figure: the others, on the good cable meanwhile: %s\n", describe(nearby).c_str());
  std::printf("figure: | behind 100 ms ± 50 ms | %.0f ms | %.0f ms |\n", farDelayed.p50, farDelayed.p99);
  std::printf("figure: | behind 100 ms ± 50 ms, 5 %% loss | %.0f ms | %.0f ms |\n", farLossy.p50, farLossy.p99);
  std::printf("figure: | the others meanwhile | %.0f ms | %.0f ms |\n", nearby.p50, nearby.p99);

  // The others' lines never pass the bad cable: waiting for it would cost
  // them at least its least delay (50 ms) on every line.
  EXPECT_LT(nearby.p50, 50) << describe(nearby);
  // A line crosses the bad cable once: about 100 ms and what the filter's
  // queue adds (125 ms here). Held back until the previous write is
  // acknowledged (Nagle's algorithm), it waits for a round trip as well
  // (165-175 ms here). The median is what a user feels, and what a slow
  // moment of the machine hardly moves.
  EXPECT_LT(farDelayed.p50, 150) << "behind 100 ms +- 50 ms: " << describe(farDelayed);
}

}  // namespace
