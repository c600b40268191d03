// The display check before Qt starts: when Qt will use X alone, and what a
// display that cannot be opened is answered with.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/UnusedDisplay.h"
#include "windows/Display.h"

namespace {

using windows::DisplayEnvironment;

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
  EXPECT_EQ(windows::unopenableDisplay({"", "", stale}), "cannot open display \"" + stale + "\"");
  EXPECT_EQ(windows::unopenableDisplay({"xcb", "", stale}), "cannot open display \"" + stale + "\"");
  EXPECT_EQ(windows::unopenableDisplay({"", "", ""}), "cannot open a display: DISPLAY is not set");
}

TEST(Display, OtherPlatformsAreLeftToQt) {
  const std::string stale = testing_support::unusedDisplay();
  EXPECT_EQ(windows::unopenableDisplay({"offscreen", "", stale}), std::nullopt);
  EXPECT_EQ(windows::unopenableDisplay({"xcb;offscreen", "", stale}), std::nullopt);
  EXPECT_EQ(windows::unopenableDisplay({"", "wayland", stale}), std::nullopt);
}

}  // namespace
