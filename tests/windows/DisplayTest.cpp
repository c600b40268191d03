// The display check before Qt starts: which window systems Qt will try, what
// a display that cannot be opened (X or Wayland) is answered with, and that
// the check leaves an X display ready for Qt's own connection.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// One client's connection to an X display, as Qt's X platform makes it,
// given `limit` to get the server's answer. A connection made while the
// server resets may never be answered, and xcb waits for the answer without
// end; such a connection counts as not opened.
class XConnection {
 public:
  explicit XConnection(const std::string& display, std::chrono::milliseconds limit = 5s) {
    const int fd = connectToSocketOf(display);
    if (fd < 0) return;
    std::promise<xcb_connection_t*> made;
    std::future<xcb_connection_t*> answer = made.get_future();
    std::thread setup([fd, &made] { made.set_value(xcb_connect_to_fd(fd, nullptr)); });
    const bool answered = answer.wait_for(limit) == std::future_status::ready;
    if (!answered) ::shutdown(fd, SHUT_RDWR);  // wakes xcb, which then fails; it still owns fd
    setup.join();
    connection_ = answer.get();
    opened_ = answered && xcb_connection_has_error(connection_) == 0;
  }
  ~XConnection() {
    if (connection_) xcb_disconnect(connection_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool opened() const { return opened_; }

  // An atom lives until the server resets: a mark made once and found
  // later says no reset came between.
  void makeMark() const { markAtom(false); }
  bool markFound() const { return markAtom(true) != XCB_ATOM_NONE; }

 private:
  xcb_atom_t markAtom(bool onlyIfExists) const {
    return testing_support::internAtom(connection_, "LANCHAT_TEST_NO_RESET_SINCE", onlyIfExists)
        .value_or(XCB_ATOM_NONE);
  }

  // The server's local socket for ":N", as xcb finds it; -1 when refused.
  static int connectToSocketOf(const std::string& display) {
    const std::string path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  xcb_connection_t* connection_ = nullptr;
  bool opened_ = false;
};

// A connection to `display`, tried again while the server resets (10 s at
// most); null when none opened.
std::unique_ptr<XConnection> connectionTo(const VirtualDisplay& display) {
  std::unique_ptr<XConnection> connection;
  testing_support::waitUntil([&] { return (connection = std::make_unique<XConnection>(display.name()))->opened(); },
                             10s);
  return connection->opened() ? std::move(connection) : nullptr;
}

// Qt connects right after the check. A server whose last client has left
// resets, and refuses what connects meanwhile: a check that let go of the
// display at once would have Qt's connection refused now and then, and the
// program abort. Each round starts with another client on the display, which
// leaves once the check is made, so that only the check's own leaving could
// start a reset; the connection made after it plays Qt's, and stays, as Qt's
// does, while the check goes. Whether Qt's connection lands in the reset is
// a matter of timing; that the reset came is not: it wipes the server's
// atoms, and so the mark made at the start.
TEST(Display, TheCheckedDisplayStaysOpenUntilQtHasItsOwnConnection) {
  if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
  const VirtualDisplay display(VirtualDisplay::WhenIdle::Reset);
  // A connection the server drops in a reset must not end the test by
  // SIGPIPE when xcb writes its greeting.
  std::signal(SIGPIPE, SIG_IGN);
  // The display's own start check has just left it, and its reset may
  // still take a connection made meanwhile down with it: the first client
  // is the one whose mark outlives that.
  std::unique_ptr<XConnection> other;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        other = connectionTo(display);
        if (!other) return false;
        other->makeMark();
        std::this_thread::sleep_for(200ms);
        return other->markFound();
      },
      20s))
      << "the display answers, and keeps a client";
  int refused = 0, resets = 0;
  for (int round = 0; round < 50; ++round) {
    const DisplayProbe probe({.qtPlatform = "xcb", .display = display.name()});
    ASSERT_EQ(probe.problem(), std::nullopt);
    other.reset();  // the check is the display's only client now
    auto qt = std::make_unique<XConnection>(display.name());
    if (!qt->opened()) {
      ++refused;
      qt = connectionTo(display);
      ASSERT_TRUE(qt) << "the server is up again after its reset";
    }
    if (!qt->markFound()) {
      ++resets;
      qt->makeMark();
    }
    other = std::move(qt);
  }
  EXPECT_EQ(refused, 0) << "of 50 connections made right after the check";
  EXPECT_EQ(resets, 0) << "of 50 rounds, the display reset in so many";
}

}  // namespace
