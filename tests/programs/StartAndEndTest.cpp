// The relay program's and the chat program's start and end where they can
// go wrong: connection threads that outlive the shutdown, a start-up failure
// on a platform nobody looks at, a display that cannot be opened (X, or a
// Wayland session that has ended), and a signal while the start-up box
// waits. Each relay listens on a port of its own, so none of this needs
// port 1234.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/programs/RelayModes.h"
#include "tests/support/ChatDesktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"
#include "tests/support/UnusedDisplay.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::loopbackAt;
using testing_support::Process;
using testing_support::TestListener;
using testing_support::TestPeer;
using namespace std::chrono_literals;

using Env = testing_support::Environment;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The threads of a running process.
std::set<pid_t> threadsOf(pid_t pid) {
  std::set<pid_t> threads;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return threads;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') threads.insert(std::stoi(entry->d_name));
  ::closedir(tasks);
  return threads;
}

// True when a thread sleeps (blocked in a wait) at two looks in a row.
bool sleepsSteadily(pid_t pid, pid_t tid) {
  const auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');  // the name may hold spaces
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  };
  if (state() != 'S') return false;
  std::this_thread::sleep_for(50ms);
  return state() == 'S';
}

// One thread of another process held still, as a debugger holds it: the
// rest of that process runs on. Through ptrace, so the test is the thread's
// tracer; when the process ends, the tracer must reap the thread before the
// process's own end can be seen.
class FrozenThread {
 public:
  explicit FrozenThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && ::waitpid(tid_, &status, __WALL) == tid_ &&
        WIFSTOPPED(status))
      frozen_ = true;
    else
      error_ = "the thread did not stop";
  }
  ~FrozenThread() {
    if (!frozen_) return;
    if (::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr) != 0) ::waitpid(tid_, nullptr, __WALL | WNOHANG);
  }
  FrozenThread(const FrozenThread&) = delete;
  FrozenThread& operator=(const FrozenThread&) = delete;

  bool frozen() const { return frozen_; }
  const std::string& error() const { return error_; }

  // True when the thread ends (its process leaves) within `limit`.
  bool endsWithin(std::chrono::milliseconds limit) {
    return testing_support::waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(tid_, &status, __WALL | WNOHANG) != tid_) return false;
          if (WIFSTOPPED(status)) return false;  // another stop on the way out
          frozen_ = false;
          return true;
        },
        limit);
  }

 private:
  pid_t tid_;
  bool frozen_ = false;
  std::string error_;
};

class RelayShutdown : public ::testing::TestWithParam<program_tests::RelayMode> {};

// A connection thread that cannot run (held still) cannot leave in time:
// the others still see an orderly end, and the relay leaves with the
// timeout's word and exit code 1, 5 s into the shutdown.
TEST_P(RelayShutdown, ThreadsThatOutliveTheWaitEndTheProcessWithTerminateThreadTimeout) {
  const std::uint16_t port = testing_support::freePort();
  Process relay({SERVER_PATH, loopbackAt(port)}, *GetParam().env);
  ASSERT_TRUE(testing_support::waitForListener(port, 20s)) << relay.stderrText();
  TestPeer healthy(port);
  healthy.send("one\n");
  ASSERT_EQ(healthy.readBytes(5), "one\r\n");
  // A client that says nothing: its thread, listed before it starts, only
  // waits for its first line, holding no lock of the relay's.
  const std::set<pid_t> before = threadsOf(relay.pid());
  TestPeer silent(port);
  pid_t waiting = 0;
  ASSERT_TRUE(testing_support::waitUntil([&] {
    for (pid_t tid : threadsOf(relay.pid()))
      if (!before.count(tid) && sleepsSteadily(relay.pid(), tid)) waiting = tid;
    return waiting != 0;
  })) << "a new thread for the new connection, waiting for its line";

  FrozenThread frozen(waiting);
  if (!frozen.frozen()) GTEST_SKIP() << "cannot hold a thread still here (ptrace): " << frozen.error();
  const auto signalled = std::chrono::steady_clock::now();
  relay.signal(SIGTERM);
  EXPECT_EQ(healthy.readToEnd(20s), TestPeer::End::Eof);
  EXPECT_EQ(silent.readToEnd(20s), TestPeer::End::Eof);  // shut down, though its thread cannot run
  EXPECT_EQ(healthy.received, "one\r\n") << "the line once, nothing after it";
  EXPECT_EQ(silent.received, "");
  ASSERT_TRUE(frozen.endsWithin(30s)) << relay.stderrText();
  EXPECT_EQ(relay.waitExit(10s), 1) << relay.stderrText();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 4500ms) << "it waited for the thread first";
  EXPECT_TRUE(contains(relay.stderrText(), "Server: Terminate Thread Timeout\n")) << relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayShutdown, ::testing::ValuesIn(program_tests::kRelayModes),
                         program_tests::relayModeName);

class UnattendedStart : public ::testing::TestWithParam<const char*> {};

// Offscreen or minimal, nobody can press a box's OK: the start-up failure
// goes to stderr, and the program ends at once.
TEST_P(UnattendedStart, BindFailureGoesToStderrAndExitsOneAtOnce) {
  const TestListener taken;
  Process relay({SERVER_PATH, loopbackAt(taken.port())},
                {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", GetParam()}});
  ASSERT_EQ(relay.waitExit(20s), 1) << relay.stderrText();
  const std::string err = relay.stderrText();
  EXPECT_TRUE(contains(err, "Application Error: Exception CouldNotBindSocket in module Server.\n\n"
                            "Could not bind socket. Address and port are already in use.\n"))
      << err;
}

INSTANTIATE_TEST_SUITE_P(Platforms, UnattendedStart, ::testing::Values("offscreen", "minimal"));


Env staleDisplay(const std::string& display) {
  return {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", ""}};
}

TEST(StaleDisplay, RelaySaysSoAndRunsAsAService) {
  const std::string display = testing_support::unusedDisplay();
  const std::uint16_t port = testing_support::freePort();
  Process relay({SERVER_PATH, loopbackAt(port)}, staleDisplay(display));
  ASSERT_TRUE(testing_support::waitForListener(port, 20s)) << relay.stderrText();
  TestPeer peer(port);
  peer.send("still here\n");
  EXPECT_EQ(peer.readBytesAndAnyExtra(12), "still here\r\n");
  EXPECT_TRUE(contains(relay.stderrText(),
                       "Server: cannot open display \"" + display + "\"; running as a service, without a window\n"))
      << relay.stderrText();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(20s), 0) << relay.stderrText();
}

TEST(StaleDisplay, ChatWindowSaysSoAndExitsOneWithoutACoreDump) {
  const std::string display = testing_support::unusedDisplay();
  Process window(CLIENT_PATH, staleDisplay(display));
  EXPECT_EQ(window.waitExit(20s), 1) << window.stderrText();  // not -SIGABRT
  EXPECT_TRUE(contains(window.stderrText(), "Client: cannot open display \"" + display + "\"\n"))
      << window.stderrText();
}

// A Wayland session that has ended: WAYLAND_DISPLAY names no socket. Qt
// tries Wayland first, then X; with neither to open, it would abort.
struct StaleWayland {
  const char* name;
  bool waylandSession;  // XDG_SESSION_TYPE=wayland; otherwise WAYLAND_DISPLAY alone
  bool staleX;          // DISPLAY names an unused display; otherwise it is unset
};

void PrintTo(const StaleWayland& c, std::ostream* os) { *os << c.name; }

class StaleWaylandSession : public ::testing::TestWithParam<StaleWayland> {
 protected:
  Env environment() const {
    return {{"DISPLAY", GetParam().staleX ? staleX : ""},
            {"WAYLAND_DISPLAY", "wayland-99"},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"XDG_SESSION_TYPE", GetParam().waylandSession ? "wayland" : ""},
            {"QT_QPA_PLATFORM", ""}};
  }
  // What both programs say of it.
  std::string problem() const {
    return "cannot open Wayland display \"wayland-99\", nor " +
           (GetParam().staleX ? "display \"" + staleX + "\"" : std::string("a display: DISPLAY is not set"));
  }

  const std::string staleX = testing_support::unusedDisplay();
  const testing_support::WaylandRuntimeDirectory runtime;
};

TEST_P(StaleWaylandSession, RelaySaysSoAndRunsAsAService) {
  const std::uint16_t port = testing_support::freePort();
  Process relay({SERVER_PATH, loopbackAt(port)}, environment());
  ASSERT_TRUE(testing_support::waitForListener(port, 20s)) << relay.stderrText();
  TestPeer peer(port);
  peer.send("still here\n");
  EXPECT_EQ(peer.readBytesAndAnyExtra(12), "still here\r\n");
  EXPECT_TRUE(contains(relay.stderrText(), "Server: " + problem() + "; running as a service, without a window\n"))
      << relay.stderrText();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(20s), 0) << relay.stderrText();
}

TEST_P(StaleWaylandSession, ChatWindowSaysSoAndExitsOneWithoutACoreDump) {
  Process window(CLIENT_PATH, environment());
  EXPECT_EQ(window.waitExit(20s), 1) << window.stderrText();  // not -SIGABRT
  EXPECT_TRUE(contains(window.stderrText(), "Client: " + problem() + "\n")) << window.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Sessions, StaleWaylandSession,
                         ::testing::Values(StaleWayland{"WaylandSessionWithoutX", true, false},
                                           StaleWayland{"WaylandSessionWithStaleX", true, true},
                                           StaleWayland{"WaylandDisplayAlone", false, false}),
                         [](const ::testing::TestParamInfo<StaleWayland>& c) { return std::string(c.param.name); });

class WithDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    desktop = std::make_unique<testing_support::ChatDesktop>();
  }
  std::unique_ptr<testing_support::ChatDesktop> desktop;
};

class StartUpBox : public WithDesktop, public ::testing::WithParamInterface<int> {};

// On a real display the box stays until its OK, or until a signal ends the
// failed start (exit code 1).
TEST_P(StartUpBox, StaysUntilASignalEndsTheProgramWithExitOne) {
  const TestListener taken;
  Process relay({SERVER_PATH, loopbackAt(taken.port())}, desktop->display().environment());
  ASSERT_FALSE(desktop->display().newWindowTitled("Application Error", {}, 20s).empty()) << relay.stderrText();
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(relay.waitExit(0ms).has_value()) << "the box waits for its OK";
  relay.signal(GetParam());
  EXPECT_EQ(relay.waitExit(20s), 1) << relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Signals, StartUpBox, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& s) {
                           return std::string(s.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// A Wayland session that has ended on a machine whose X display works: Qt
// falls back to X, and both windows open there.
TEST_F(WithDesktop, AStaleWaylandSessionLeavesBothWindowsToALiveXDisplay) {
  const testing_support::WaylandRuntimeDirectory runtime;
  Env environment = desktop->display().environment();
  environment.insert_or_assign("WAYLAND_DISPLAY", "wayland-99");
  environment.insert_or_assign("XDG_RUNTIME_DIR", runtime.path());
  environment.insert_or_assign("XDG_SESSION_TYPE", "wayland");
  const std::uint16_t port = testing_support::freePort();
  Process relay({SERVER_PATH, loopbackAt(port)}, environment);
  const std::string relayWindow = desktop->display().newWindowTitled("Form1", {}, 20s);
  EXPECT_FALSE(relayWindow.empty()) << relay.stderrText();
  Process chat({CLIENT_PATH, loopbackAt(port)}, environment);
  EXPECT_FALSE(desktop->display().newWindowTitled("Form1", {relayWindow}, 20s).empty()) << chat.stderrText();
  EXPECT_FALSE(contains(relay.stderrText() + chat.stderrText(), "cannot open"));
}

// The window's argument names the relay it connects to on the click.
TEST_F(WithDesktop, ChatWindowConnectsWhereItsArgumentSays) {
  const TestListener relay;
  const testing_support::ChatWindow chat = desktop->open({CLIENT_PATH, loopbackAt(relay.port())});
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop->clickConnect(chat);
  EXPECT_NO_THROW(relay.accept(20s)) << chat.process->stderrText();
}

}  // namespace
