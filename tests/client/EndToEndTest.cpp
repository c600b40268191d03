// The real programs together, as people use them: the relay on port 1234
// and two chat windows on a private X server, driven with xdotool (click
// "접속", type a name and a message, press Enter), while a plain TCP peer on
// the same relay checks the bytes that go round.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "protocol/Protocol.h"
#include "tests/support/ChatDesktop.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::ChatDesktop;
using testing_support::ChatWindow;
using testing_support::Process;
using testing_support::TestPeer;
using namespace std::chrono_literals;

constexpr unsigned short kRelayPort = protocol::kPort;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(testing_support::waitForListener(kRelayPort, 100ms)) << "something already listens on 1234";
    relay = std::make_unique<Process>(SERVER_PATH, testing_support::kNoDisplay);
    ASSERT_TRUE(testing_support::waitForListener(kRelayPort, 20s)) << relay->stderrText();
    desktop = std::make_unique<ChatDesktop>();
  }

  std::unique_ptr<Process> relay;
  std::unique_ptr<ChatDesktop> desktop;
};

TEST_F(EndToEnd, TwoWindowsChatThroughTheRelayAndHearItClose) {
  TestPeer peer(kRelayPort);
  ChatWindow ann = desktop->open({CLIENT_PATH});
  ASSERT_FALSE(ann.window.empty()) << ann.process->stderrText();
  ChatWindow bob = desktop->open({CLIENT_PATH});
  ASSERT_FALSE(bob.window.empty()) << bob.process->stderrText();

  desktop->clickConnect(ann);
  desktop->clickConnect(bob);
  const std::string annLine = "ann> 안녕하세요 hello\r\n";
  const std::string bobLine = "bob> 반가워요\r\n";
  desktop->say(ann, "ann", "안녕하세요 hello");
  EXPECT_EQ(peer.readBytes(annLine.size()), annLine);
  desktop->say(bob, "bob", "반가워요");
  EXPECT_EQ(peer.readBytes(annLine.size() + bobLine.size()), annLine + bobLine);
  EXPECT_EQ(peer.readFor(300ms), annLine + bobLine) << "each line once";

  relay->signal(SIGTERM);
  EXPECT_EQ(relay->waitExit(20s), 0) << relay->stderrText();
  EXPECT_TRUE(testing_support::reported(ann, "Connection Closed Gracefully.")) << ann.process->stderrText();
  EXPECT_TRUE(testing_support::reported(bob, "Connection Closed Gracefully.")) << bob.process->stderrText();
  EXPECT_TRUE(testing_support::waitUntil([&] { return desktop->reportBoxes().size() == 2; }, 10s))
      << "each window shows its report in a box titled Client";
  EXPECT_EQ(ann.process->stderrText().find("Socket Error"), std::string::npos) << ann.process->stderrText();
}

}  // namespace
