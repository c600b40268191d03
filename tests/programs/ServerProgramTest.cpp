// The relay program itself, on port 1234: start-up failure, a line through
// it, and the orderly end on SIGTERM, with and without its window.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "protocol/Protocol.h"
#include "tests/programs/RelayModes.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"

namespace {

using program_tests::RelayMode;
using testing_support::kNoDisplay;
using testing_support::Process;
using testing_support::TestPeer;
using testing_support::waitForListener;
using namespace std::chrono_literals;

// Runs the built relay as a child process and judges it from outside, by what TCP peers receive,
// its exit code and its stderr. The fixture starts a new relay for each parameterised test and
// lets the body run once the port has a listener; the last test starts its own pair. All use one
// fixed port, so no two of these tests can run at the same time.
constexpr unsigned short kPort = protocol::kPort;

class ServerProgram : public ::testing::TestWithParam<RelayMode> {
 protected:
  // The port must be free before the start: otherwise the second wait would be met by the other
  // program's listener, and the tests would talk to that.
  void SetUp() override {
    ASSERT_FALSE(waitForListener(kPort, 0ms)) << "another program listens on port 1234";
    server = std::make_unique<Process>(SERVER_PATH, *GetParam().env);
    ASSERT_TRUE(waitForListener(kPort, 20s)) << server->stderrText();
  }
  std::unique_ptr<Process> server;
};

// The sender gets its own line back, with the bare \n turned into \r\n: 11 characters and 2 make
// the 13 bytes.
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
  // Signalled only after both reads, so the shutdown has two listed clients to close.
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

INSTANTIATE_TEST_SUITE_P(Modes, ServerProgram, ::testing::ValuesIn(program_tests::kRelayModes),
                         program_tests::relayModeName);

// Without a display the failed start has no box to wait in, so the second relay ends by itself.
TEST(ServerProgramStart, SecondRelayReportsTheBindErrorAndExitsOne) {
  ASSERT_FALSE(waitForListener(kPort, 0ms)) << "another program listens on port 1234";
  Process first(SERVER_PATH, kNoDisplay);
  ASSERT_TRUE(waitForListener(kPort, 20s)) << first.stderrText();
  Process second(SERVER_PATH, kNoDisplay);
  EXPECT_EQ(second.waitExit(20s), 1);
  EXPECT_NE(second.stderrText().find("Could not bind socket. Address and port are already in use."),
            std::string::npos)
      << second.stderrText();
  TestPeer peer(kPort);  // the first one is unharmed
  peer.send("still\n");
  EXPECT_EQ(peer.readBytesAndAnyExtra(7), "still\r\n");
}

}  // namespace
