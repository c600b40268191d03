// The real programs together, as people use them: the relay on port 1234
// and two chat windows on a private X server, driven with xdotool (click
// "접속", type a name and a message, press Enter), while a plain TCP peer on
// the same relay checks the bytes that go round.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/Desktop.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::VirtualDisplay;
using testing_support::Process;
using testing_support::TestPeer;
using namespace std::chrono_literals;

constexpr unsigned short kRelayPort = 1234;

// Points inside the chat window's designed layout (the bar starts at 177).
constexpr int kBarTop = 177;
struct Point {
  int x, y;
};
constexpr Point kConnectButton{380 + 37, kBarTop + 8 + 12};
constexpr Point kUserNameField{8 + 40, kBarTop + 8 + 10};
constexpr Point kMessageField{100 + 130, kBarTop + 8 + 10};

const std::map<std::string, std::string> kHeadless = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

struct ChatWindow {
  std::unique_ptr<Process> process;
  std::string window;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::onPath({"Xvfb", "xdotool"}) && !testing_support::installPackages({"xvfb", "xdotool"}))
      GTEST_SKIP() << "Xvfb and xdotool are missing and cannot be installed here (not root, no sudo)";
    ASSERT_FALSE(testing_support::waitForListener(kRelayPort, 100ms)) << "something already listens on 1234";
    relay = std::make_unique<Process>(SERVER_PATH, kHeadless);
    ASSERT_TRUE(testing_support::waitForListener(kRelayPort, 20s)) << relay->stderrText();
    display = std::make_unique<VirtualDisplay>();
  }

  ChatWindow openChatWindow(const std::vector<std::string>& known) {
    ChatWindow chat;
    chat.process = std::make_unique<Process>(
        CLIENT_PATH, std::map<std::string, std::string>{
                         {"DISPLAY", display->name()}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    chat.window = display->newWindowTitled("Form1", known);
    return chat;
  }

  void connect(const ChatWindow& chat) { display->clickAt(chat.window, kConnectButton.x, kConnectButton.y); }

  // With no window manager, a click does not move the keyboard focus to
  // its window at once; a person's keys would go astray the same way.
  void say(const ChatWindow& chat, const std::string& name, const std::string& message) {
    display->focus(chat.window);
    display->clickAt(chat.window, kUserNameField.x, kUserNameField.y);
    display->type(name);
    display->clickAt(chat.window, kMessageField.x, kMessageField.y);
    display->type(message);
    display->key("Return");
  }

  bool reported(ChatWindow& chat, const std::string& text) {
    return testing_support::waitUntil(
        [&] { return chat.process->stderrText().find("Client: " + text) != std::string::npos; }, 10s);
  }

  std::unique_ptr<Process> relay;
  std::unique_ptr<VirtualDisplay> display;
};

TEST_F(EndToEnd, TwoWindowsChatThroughTheRelayAndHearItClose) {
  TestPeer peer(kRelayPort);
  ChatWindow ann = openChatWindow({});
  ASSERT_FALSE(ann.window.empty()) << ann.process->stderrText();
  ChatWindow bob = openChatWindow({ann.window});
  ASSERT_FALSE(bob.window.empty()) << bob.process->stderrText();
  // Without a window manager both sit at the designed place; move one away.
  display->xdotool({"windowmove", bob.window, "252", "420"});

  connect(ann);
  connect(bob);
  const std::string annLine = "ann> 안녕하세요 hello\r\n";
  const std::string bobLine = "bob> 반가워요\r\n";
  say(ann, "ann", "안녕하세요 hello");
  EXPECT_EQ(peer.readBytes(annLine.size()), annLine);
  say(bob, "bob", "반가워요");
  EXPECT_EQ(peer.readBytes(annLine.size() + bobLine.size()), annLine + bobLine);
  EXPECT_EQ(peer.readFor(300ms), annLine + bobLine) << "each line once";

  relay->signal(SIGTERM);
  EXPECT_EQ(relay->waitExit(20s), 0) << relay->stderrText();
  EXPECT_TRUE(reported(ann, "Connection Closed Gracefully.")) << ann.process->stderrText();
  EXPECT_TRUE(reported(bob, "Connection Closed Gracefully.")) << bob.process->stderrText();
  EXPECT_TRUE(testing_support::waitUntil([&] { return display->windowsTitled("Client").size() == 2; }, 10s))
      << "each window shows its report in a box titled Client";
  EXPECT_EQ(ann.process->stderrText().find("Socket Error"), std::string::npos) << ann.process->stderrText();
}

}  // namespace
