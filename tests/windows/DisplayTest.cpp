// The display check before Qt starts: when Qt will use X alone, what a
// display that cannot be opened is answered with, and that the check leaves
// the display ready for Qt's own connection.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/Desktop.h"
#include "tests/support/UnusedDisplay.h"
#include "tests/support/Wait.h"
#include "windows/Display.h"

namespace {

using testing_support::VirtualDisplay;
using windows::DisplayEnvironment;
using windows::DisplayProbe;
using namespace std::chrono_literals;

std::optional<std::string> problemWith(const DisplayEnvironment& environment) {
  return DisplayProbe(environment).problem();
}

TEST(Display, QtUsesXAloneOnlyWhenNothingElseCanBeTried) {
  struct Case {
    DisplayEnvironment environment;
    bool xAlone;
  };
  const Case cases[] = {
      {{"", "", ":0"}, true},                  // Qt's default
      {{"", "x11", ":0"}, true},
      {{"", "wayland", ":0"}, false},          // Wayland first, X only after it
      {{"xcb", "wayland", ":0"}, true},        // the user's choice wins
      {{"xcb;offscreen", "", ":0"}, false},    // Qt falls back as asked
      {{"offscreen", "", ":0"}, false},
      {{"minimal", "", ""}, false},
      {{"wayland", "", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.qtPlatform + " / " + c.environment.sessionType);
    EXPECT_EQ(windows::usesXAlone(c.environment), c.xAlone);
  }
}


TEST(Display, AnUnopenableDisplayIsNamedInOneLine) {
  const std::string stale = testing_support::unusedDisplay();
  EXPECT_EQ(problemWith({"", "", stale}), "cannot open display \"" + stale + "\"");
  EXPECT_EQ(problemWith({"xcb", "", stale}), "cannot open display \"" + stale + "\"");
  EXPECT_EQ(problemWith({"", "", ""}), "cannot open a display: DISPLAY is not set");
}

TEST(Display, OtherPlatformsAreLeftToQt) {
  const std::string stale = testing_support::unusedDisplay();
  EXPECT_EQ(problemWith({"offscreen", "", stale}), std::nullopt);
  EXPECT_EQ(problemWith({"xcb;offscreen", "", stale}), std::nullopt);
  EXPECT_EQ(problemWith({"", "wayland", stale}), std::nullopt);
}

// One client's connection to an X display, as Qt's X platform makes it.
class XConnection {
 public:
  explicit XConnection(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XConnection() { xcb_disconnect(connection_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool opened() const { return xcb_connection_has_error(connection_) == 0; }

 private:
  xcb_connection_t* connection_;
};

// Qt connects right after the check. A server whose last client has left
// resets, and refuses what connects meanwhile: a check that let go of the
// display at once would have Qt's connection refused now and then, and the
// program abort. Each round starts with the server up and another client
// on it, so only the check's own leaving could start a reset.
TEST(Display, TheCheckedDisplayStaysOpenUntilQtHasItsOwnConnection) {
  if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
  const VirtualDisplay display(VirtualDisplay::WhenIdle::Reset);
  int refused = 0;
  for (int round = 0; round < 50; ++round) {
    std::unique_ptr<XConnection> other;
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return (other = std::make_unique<XConnection>(display.name()))->opened(); }, 10s))
        << "the server is up again after the last round's reset";
    DisplayProbe probe({"xcb", "", display.name()});
    ASSERT_EQ(probe.problem(), std::nullopt);
    other.reset();
    if (!XConnection(display.name()).opened()) ++refused;
  }
  EXPECT_EQ(refused, 0) << "of 50 connections made right after the check";
}

}  // namespace
