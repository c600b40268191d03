// The relay program itself, on port 1234: start-up failure, a line through
// it, and the orderly end on SIGTERM, with and without its window.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "protocol/Protocol.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"

namespace {

using testing_support::Process;
using testing_support::TestPeer;
using testing_support::waitForListener;
using namespace std::chrono_literals;

constexpr unsigned short kPort = protocol::kPort;

// No display: the relay runs as a service.
const std::map<std::string, std::string> kHeadless = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
// A display that needs no X server: the relay makes its window.
const std::map<std::string, std::string> kWindowed = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}};

struct Mode {
  const char* name;
  const std::map<std::string, std::string>* env;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class ServerProgram : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(waitForListener(kPort, 0ms)) << "another program listens on port 1234";
    server = std::make_unique<Process>(SERVER_PATH, *GetParam().env);
    ASSERT_TRUE(waitForListener(kPort, 20s)) << server->stderrText();
  }
  std::unique_ptr<Process> server;
};

TEST_P(ServerProgram, RelaysALineFromAPlainTcpClient) {
  TestPeer peer(kPort);
  peer.send("name> hello\n");
  EXPECT_EQ(peer.readBytesAndAnyExtra(13), "name> hello\r\n");
}

TEST_P(ServerProgram, SigtermClosesEveryClientAndExitsZero) {
  TestPeer first(kPort), second(kPort);
  first.send("both listed\n");  // once both have it, both are listed
  ASSERT_EQ(first.readBytes(13), "both listed\r\n");
  ASSERT_EQ(second.readBytes(13), "both listed\r\n");
  server->signal(SIGTERM);
  EXPECT_EQ(first.readToEnd(), TestPeer::End::Eof);
  EXPECT_EQ(second.readToEnd(), TestPeer::End::Eof);
  EXPECT_EQ(first.received, "both listed\r\n") << "the line once, nothing after it";
  EXPECT_EQ(second.received, "both listed\r\n") << "the line once, nothing after it";
  EXPECT_EQ(server->waitExit(20s), 0) << server->stderrText();
}

TEST_P(ServerProgram, SigintMeansTheSame) {
  server->signal(SIGINT);
  EXPECT_EQ(server->waitExit(20s), 0) << server->stderrText();
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerProgram,
                         ::testing::Values(Mode{"Headless", &kHeadless}, Mode{"Windowed", &kWindowed}),
                         [](const ::testing::TestParamInfo<Mode>& mode) { return std::string(mode.param.name); });

TEST(ServerProgramStart, SecondRelayReportsTheBindErrorAndExitsOne) {
  ASSERT_FALSE(waitForListener(kPort, 0ms)) << "another program listens on port 1234";
  Process first(SERVER_PATH, kHeadless);
  ASSERT_TRUE(waitForListener(kPort, 20s)) << first.stderrText();
  Process second(SERVER_PATH, kHeadless);
  EXPECT_EQ(second.waitExit(20s), 1);
  EXPECT_NE(second.stderrText().find("Could not bind socket. Address and port are already in use."),
            std::string::npos)
      << second.stderrText();
  TestPeer peer(kPort);  // the first one is unharmed
  peer.send("still\n");
  EXPECT_EQ(peer.readBytesAndAnyExtra(7), "still\r\n");
}

}  // namespace
