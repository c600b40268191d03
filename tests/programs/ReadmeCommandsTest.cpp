// Commands the README gives, run as written: run.sh's relay and window on a
// private X server, and the one-shot line a build script sends with bash
// alone. run.sh uses port 1234, so these take the port's lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Protocol.h"
#include "tests/support/Desktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Process;
using testing_support::TestPeer;
using namespace std::chrono_literals;

// The program a process runs, by its file name.
std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The child of `parent` that runs `program`; 0 when there is none.
pid_t childRunning(pid_t parent, const std::string& program) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t child = 0; children >> child;)
    if (commandOf(child) == program) return child;
  return 0;
}

// A copy of the checkout for run.sh: the script itself, and the programs
// already built where it expects them. Installing and building are not
// what is tested here, so scripts/install-deps and cmake do nothing.
class RunScriptTree {
 public:
  RunScriptTree() {
    fs::create_directories(root_ / "build/release/server");
    fs::create_directories(root_ / "build/release/client");
    fs::copy_file(RUN_SH_PATH, root_ / "run.sh");
    writeScript("scripts/install-deps", "#!/bin/sh\nexit 0\n");
    writeScript("bin/cmake", "#!/bin/sh\nexit 0\n");
    fs::create_symlink(SERVER_PATH, root_ / "build/release/server/Server");
    fs::create_symlink(CLIENT_PATH, root_ / "build/release/client/Client");
  }

  std::string script() const { return (root_ / "run.sh").string(); }
  std::string path() const { return (root_ / "bin").string() + ":" + std::getenv("PATH"); }

 private:
  void writeScript(const std::string& relative, const std::string& text) const {
    fs::permissions(folder_.write(relative, text), fs::perms::owner_all);
  }

  const testing_support::TemporaryFolder folder_{"run-sh"};
  const fs::path& root_ = folder_.path();
};

class RunScript : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(testing_support::waitForListener(protocol::kPort, 0ms)) << "another program listens on port 1234";
    display = std::make_unique<testing_support::VirtualDisplay>();
  }
  std::unique_ptr<testing_support::VirtualDisplay> display;
};

// run.sh starts the relay and a window; the window's user closes it. With
// the relay still running, run.sh stops it; with the relay already gone
// (stopped by someone else), it just ends. Either way its exit code is 0.
TEST_P(RunScript, ExitsZeroAfterItsWindowIsClosedWhateverBecameOfItsRelay) {
  const bool relayStoppedFirst = GetParam();
  const RunScriptTree tree;
  auto env = display->environment();
  env["PATH"] = tree.path();
  Process run({"bash", tree.script()}, env);
  ASSERT_TRUE(testing_support::waitForListener(protocol::kPort, 20s)) << run.stderrText();
  pid_t relay = 0, window = 0;
  ASSERT_TRUE(testing_support::waitUntil([&] {
    relay = childRunning(run.pid(), "Server");
    window = childRunning(run.pid(), "Client");
    return relay && window;
  })) << "run.sh runs the relay and a window";
  std::string chatWindow;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        chatWindow = display->xdotool(
            {"search", "--all", "--onlyvisible", "--pid", std::to_string(window), "--name", "^Form1$"});
        return !chatWindow.empty();
      },
      20s, 50ms))
      << run.stderrText();

  if (relayStoppedFirst) {
    ASSERT_EQ(::kill(relay, SIGTERM), 0);
    // Gone, and reaped by run.sh, before the window closes.
    ASSERT_TRUE(testing_support::waitUntil([&] { return ::kill(relay, 0) != 0; }, 20s));
  }
  // Asked again while it stays: a request that comes while the window is
  // still settling on the screen may go unheard.
  std::optional<int> exitCode;
  for (int ask = 0; ask < 10 && !exitCode; ++ask) {
    display->close(chatWindow.substr(0, chatWindow.find('\n')));
    exitCode = run.waitExit(2s);
  }
  EXPECT_EQ(exitCode, 0) << run.stderrText();
  EXPECT_FALSE(testing_support::waitForListener(protocol::kPort, 0ms)) << "the relay run.sh started is gone";
}

INSTANTIATE_TEST_SUITE_P(Relay, RunScript, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& stopped) {
  return std::string(stopped.param ? "StoppedFirst" : "StillRunning");
});

// The README's line from a build script, which sends and closes at once:
// printf 'build done\r\n' >/dev/tcp/HOST/PORT (bash, nothing to install).
TEST(ReadmeCommands, ALineSentWithBashAloneReachesTheOthers) {
  const std::uint16_t port = testing_support::freePort();
  Process relay({SERVER_PATH, testing_support::loopbackAt(port)}, testing_support::kNoDisplay);
  ASSERT_TRUE(testing_support::waitForListener(port, 20s)) << relay.stderrText();
  TestPeer reader(port);
  reader.send("reader> here\n");
  ASSERT_EQ(reader.readBytes(14), "reader> here\r\n");
  const auto sent = testing_support::runCommand(
      {"bash", "-c", "printf 'build done\\r\\n' >/dev/tcp/127.0.0.1/" + std::to_string(port)}, 20s);
  EXPECT_EQ(sent.exitCode, 0);
  EXPECT_EQ(reader.readBytesAndAnyExtra(26), "reader> here\r\nbuild done\r\n");
}

}  // namespace
