// The real chat window on a private X server, as a desktop sees it: the
// icon a taskbar shows, installed as the package installs it, and the
// attention a window in the background asks for when a line arrives,
// without taking the focus. The relay is a listener of the test's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/ChatDesktop.h"
#include "tests/support/Desktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestListener.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::ChatDesktop;
using testing_support::ChatWindow;
using testing_support::loopbackAt;
using testing_support::TemporaryFolder;
using testing_support::TestListener;
using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// What a window manager hears on the root window: here, the windows whose
// clients asked to add _NET_WM_STATE_DEMANDS_ATTENTION to their state (a
// taskbar flashes their entries). Any client may listen, as long as it
// does not manage the windows.
class AttentionRequests {
 public:
  explicit AttentionRequests(const std::string& display)
      : x_(xcb_connect(display.c_str(), nullptr), xcb_disconnect) {
    if (xcb_connection_has_error(x_.get())) throw std::runtime_error("cannot open " + display);
    state_ = atom("_NET_WM_STATE");
    demandsAttention_ = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_.get())).data;
    xcb_change_window_attributes(x_.get(), screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x_.get());
  }

  // True once `window` (an id as xdotool writes it) has asked `times`
  // times, within `limit`.
  bool askedFor(const std::string& window, std::chrono::milliseconds limit, std::size_t times = 1) {
    const xcb_window_t id = static_cast<xcb_window_t>(std::stoul(window));
    return waitUntil([&] { return readPending(), asked_.count(id) >= times; }, limit, 20ms);
  }
  std::size_t timesSoFar(const std::string& window) {
    readPending();
    return asked_.count(static_cast<xcb_window_t>(std::stoul(window)));
  }

 private:
  xcb_atom_t atom(const char* name) {
    const std::optional<xcb_atom_t> found = testing_support::internAtom(x_.get(), name);
    if (!found) throw std::runtime_error(std::string("no atom ") + name);
    return *found;
  }

  void readPending() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_.get())) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        const std::uint32_t* data = message->data.data32;
        const bool adds = data[0] == 1;  // _NET_WM_STATE_ADD
        if (message->type == state_ && adds && (data[1] == demandsAttention_ || data[2] == demandsAttention_))
          asked_.insert(message->window);
      }
      std::free(event);
    }
  }

  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> x_;
  xcb_atom_t state_ = 0;
  xcb_atom_t demandsAttention_ = 0;
  std::multiset<xcb_window_t> asked_;
};

// The window's own end of the connection `peer` was accepted from.
std::string windowsPort(const TestPeer& peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getpeername(peer.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return std::to_string(ntohs(address.sin_port));
}

// True once the window has taken in everything sent to it: its socket
// holds nothing unread (`ss` shows the receive queue).
bool readByTheWindow(const TestPeer& peer) {
  const std::string filter = "( sport = :" + windowsPort(peer) + " )";
  return waitUntil(
      [&] {
        const std::string line = testing_support::runCommand({"ss", "-Htn", "state", "established", filter}, 5s).output;
        return line.rfind("0 ", 0) == 0;
      },
      10s, 20ms);
}

// Qt's X11 backend keeps a window active for a moment (some 0.4 s) after it
// loses the keyboard focus, in case the focus only moves to another of the
// program's own windows. A line that comes within that moment finds its
// window still active and rightly asks for nothing; the test waits it out.
void letTheFocusChangeSettle() { std::this_thread::sleep_for(1500ms); }

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    desktop = std::make_unique<ChatDesktop>();
  }
  std::unique_ptr<ChatDesktop> desktop;
};

// A line that comes to a window in the background asks for attention; the
// focus stays where the user is.
TEST_F(Desktop, ALineInABackgroundWindowAsksForAttentionWithoutTakingTheFocus) {
  AttentionRequests requests(desktop->display().name());
  const TestListener relay;
  const ChatWindow ann = desktop->open({CLIENT_PATH, loopbackAt(relay.port())});
  ASSERT_FALSE(ann.window.empty()) << ann.process->stderrText();
  const ChatWindow bob = desktop->open({CLIENT_PATH, loopbackAt(relay.port())});
  ASSERT_FALSE(bob.window.empty()) << bob.process->stderrText();
  desktop->clickConnect(ann);
  TestPeer toAnn = relay.accept(20s);
  desktop->clickConnect(bob);
  TestPeer toBob = relay.accept(20s);
  desktop->display().focus(ann.window);
  letTheFocusChangeSettle();

  toAnn.send("carol> to the window in front\r\n");
  ASSERT_TRUE(readByTheWindow(toAnn));
  toBob.send("carol> to the window behind\r\n");
  EXPECT_TRUE(requests.askedFor(bob.window, 10s)) << bob.process->stderrText();
  ASSERT_TRUE(readByTheWindow(toBob));
  EXPECT_EQ(requests.timesSoFar(ann.window), 0u) << "the window in front has the user's eyes already";
  EXPECT_EQ(desktop->display().xdotool({"getwindowfocus"}), ann.window) << "the focus stays in front";

  // Once the user has been to it, the next line in the background asks again.
  desktop->display().focus(bob.window);
  desktop->display().focus(ann.window);
  letTheFocusChangeSettle();
  toBob.send("carol> and again\r\n");
  EXPECT_TRUE(requests.askedFor(bob.window, 10s, 2)) << bob.process->stderrText();
  EXPECT_EQ(desktop->display().xdotool({"getwindowfocus"}), ann.window);
}

// Installed as the package lays it out and started as its menu entry starts
// it, the window carries the program's icon, from the installed PNGs when
// no icon theme has it (an unpacked package, a desktop without hicolor).
TEST_F(Desktop, TheInstalledWindowCarriesTheProgramsIcon) {
  const TemporaryFolder root("lanchat-desktop");
  const std::string prefix = (root.path() / "usr").string();
  const auto install = testing_support::runCommand(
      {"cmake", "--install", BUILD_DIR, "--prefix", prefix}, 60s);
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string noThemes = (root.path() / "no-icon-themes").string();
  const ChatWindow chat = desktop->open({prefix + "/bin/lanchat-client"}, {{"XDG_DATA_DIRS", noThemes}});
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  const std::string icon = testing_support::runCommand(
      {"xprop", "-id", chat.window, "_NET_WM_ICON"}, 10s, desktop->display().name()).output;
  for (const char* size : {"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"})
    EXPECT_NE(icon.find(std::string("Icon (") + size + ")"), std::string::npos) << size << " in\n" << icon.substr(0, 200);
}

}  // namespace
