// The display check before Qt starts: which window systems Qt will try, what
// a display that cannot be opened (X or Wayland) is answered with, and that
// the check leaves an X display ready for Qt's own connection.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Desktop.h"
#include "tests/support/UnusedDisplay.h"
#include "tests/support/Wait.h"
#include "windows/Display.h"

namespace {

using testing_support::VirtualDisplay;
using testing_support::WaylandRuntimeDirectory;
using windows::DisplayEnvironment;
using windows::DisplayProbe;
using namespace std::chrono_literals;

std::optional<std::string> problemWith(const DisplayEnvironment& environment) {
  return DisplayProbe(environment).problem();
}

// Qt's own order (Qt 6): QT_QPA_PLATFORM's list as it is; otherwise
// Wayland first in a Wayland session or when WAYLAND_DISPLAY is set (even
// to nothing), and X after it.
TEST(Display, QtTriesThePlatformsInItsOwnOrder) {
  using Platforms = std::vector<std::string>;
  struct Case {
    const char* name;
    DisplayEnvironment environment;
    Platforms platforms;
  };
  const Case cases[] = {
      {"Qt's default", {.display = ":0"}, {"xcb"}},
      {"an X session", {.sessionType = "x11", .display = ":0"}, {"xcb"}},
      {"a Wayland session", {.sessionType = "wayland", .display = ":0"}, {"wayland", "xcb"}},
      {"WAYLAND_DISPLAY alone", {.display = ":0", .waylandDisplay = "wayland-1"}, {"wayland", "xcb"}},
      {"WAYLAND_DISPLAY set to nothing", {.waylandDisplay = ""}, {"wayland", "xcb"}},
      {"the user's choice wins", {.qtPlatform = "xcb", .sessionType = "wayland", .display = ":0"}, {"xcb"}},
      {"a list, as asked", {.qtPlatform = "xcb;offscreen", .display = ":0"}, {"xcb", "offscreen"}},
      {"arguments and case", {.qtPlatform = "Wayland-EGL;XCB:x=1"}, {"wayland-egl", "xcb"}},
      {"offscreen", {.qtPlatform = "offscreen", .display = ":0"}, {"offscreen"}},
      {"minimal", {.qtPlatform = "minimal"}, {"minimal"}},
      {"Wayland alone", {.qtPlatform = "wayland"}, {"wayland"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows::platformsQtTries(c.environment), c.platforms);
  }
}

TEST(Display, AnUnopenableDisplayIsNamedInOneLine) {
  const std::string stale = testing_support::unusedDisplay();
  EXPECT_EQ(problemWith({.display = stale}), "cannot open display \"" + stale + "\"");
  EXPECT_EQ(problemWith({.qtPlatform = "xcb", .display = stale}), "cannot open display \"" + stale + "\"");
  EXPECT_EQ(problemWith({}), "cannot open a display: DISPLAY is not set");
}

// A platform other than X and Wayland is Qt's to try, and so is a Wayland
// display that answers.
TEST(Display, OtherPlatformsAreLeftToQt) {
  const std::string stale = testing_support::unusedDisplay();
  WaylandRuntimeDirectory session;
  session.listen("wayland-1");
  const std::string runtime = session.path();
  EXPECT_EQ(problemWith({.qtPlatform = "offscreen", .display = stale}), std::nullopt);
  EXPECT_EQ(problemWith({.qtPlatform = "xcb;offscreen", .display = stale}), std::nullopt);
  EXPECT_EQ(problemWith({.sessionType = "wayland", .display = stale, .waylandDisplay = "wayland-1",
                         .runtimeDirectory = runtime}),
            std::nullopt);
  EXPECT_EQ(problemWith({.waylandDisplay = "wayland-1", .runtimeDirectory = runtime}), std::nullopt)
      << "a Wayland desktop without X";
  EXPECT_EQ(problemWith({.qtPlatform = "wayland", .waylandDisplay = runtime + "/wayland-1"}), std::nullopt)
      << "a display named by its path";
  EXPECT_EQ(problemWith({.sessionType = "wayland", .waylandSocketGiven = true}), std::nullopt)
      << "a connection made for the program";
}

// A Wayland session that has ended (WAYLAND_DISPLAY names no socket, or one
// nobody listens on) is named as a stale X display is, with every display
// Qt would have tried after it.
TEST(Display, AStaleWaylandDisplayIsNamedLikeAStaleXDisplay) {
  const std::string staleX = testing_support::unusedDisplay();
  WaylandRuntimeDirectory session;
  session.leaveStale("wayland-2");
  const std::string runtime = session.path();
  struct Case {
    const char* name;
    DisplayEnvironment environment;
    std::string problem;
  };
  const Case cases[] = {
      {"an ended session, no X",
       {.sessionType = "wayland", .waylandDisplay = "wayland-99", .runtimeDirectory = runtime},
       "cannot open Wayland display \"wayland-99\", nor a display: DISPLAY is not set"},
      {"an ended session, a stale X",
       {.sessionType = "wayland", .display = staleX, .waylandDisplay = "wayland-99", .runtimeDirectory = runtime},
       "cannot open Wayland display \"wayland-99\", nor display \"" + staleX + "\""},
      {"WAYLAND_DISPLAY alone", {.waylandDisplay = "wayland-99", .runtimeDirectory = runtime},
       "cannot open Wayland display \"wayland-99\", nor a display: DISPLAY is not set"},
      {"a socket nobody listens on", {.qtPlatform = "wayland", .waylandDisplay = "wayland-2", .runtimeDirectory = runtime},
       "cannot open Wayland display \"wayland-2\""},
      {"the default name", {.qtPlatform = "wayland", .runtimeDirectory = runtime},
       "cannot open Wayland display \"wayland-0\""},
      {"a path", {.qtPlatform = "wayland", .waylandDisplay = runtime + "/wayland-99"},
       "cannot open Wayland display \"" + runtime + "/wayland-99\""},
      {"no runtime directory", {.qtPlatform = "wayland", .waylandDisplay = "wayland-1"},
       "cannot open Wayland display \"wayland-1\": XDG_RUNTIME_DIR is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problemWith(c.environment), c.problem);
  }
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
    DisplayProbe probe({.qtPlatform = "xcb", .display = display.name()});
    ASSERT_EQ(probe.problem(), std::nullopt);
    other.reset();
    if (!XConnection(display.name()).opened()) ++refused;
  }
  EXPECT_EQ(refused, 0) << "of 50 connections made right after the check";
}

}  // namespace
