// What the programs tell on stderr and to systemd, as a journal keeps it:
// the relay's line once it listens (and systemd's READY=1 with the same
// address), then its status and what it refuses, each start failure as one
// line that names the address, and the window's reports as one line each
// while their boxes keep two. Each relay listens on a port of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/programs/RelayModes.h"
#include "tests/support/ChatDesktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::loopbackAt;
using testing_support::Process;
using testing_support::TestListener;
using testing_support::TestPeer;
using namespace std::chrono_literals;

using Env = testing_support::Environment;

// The lines a program wrote in its own name ("Server: ..."), each ended by
// "\n": Qt may add warnings of its own in the window mode.
std::string linesOf(const std::string& program, const std::string& text) {
  std::string lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    if (line.rfind(program + ": ", 0) == 0) lines += line;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

Env with(Env env, const std::string& name, const std::string& value) {
  env[name] = value;
  return env;
}

// The socket systemd gives a Type=notify service (NOTIFY_SOCKET): a
// datagram socket at a path of the test's own.
class NotifySocket {
 public:
  NotifySocket() : path_(folder_.file("notify")), fd_(testing_support::boundUnixSocket(path_, SOCK_DGRAM)) {}
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message within `limit` (0: one already there); empty when
  // none came.
  std::string next(std::chrono::milliseconds limit) {
    if (!testing_support::readableWithin(fd_, limit)) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  const testing_support::TemporaryFolder folder_{"notify"};
  const std::string path_;
  const int fd_;
};

class RelayWords : public ::testing::TestWithParam<program_tests::RelayMode> {};

// Headless or in its window: one line once it listens, and systemd hears
// of it with the same address when it asked to (Type=notify). The probe
// that saw it listen may still be connected at the shutdown, which then
// says so.
TEST_P(RelayWords, ListeningLineAndReadyForSystemd) {
  const std::uint16_t port = testing_support::freePort();
  NotifySocket systemd;
  Process relay({SERVER_PATH, loopbackAt(port)}, with(*GetParam().env, "NOTIFY_SOCKET", systemd.path()));
  const std::string ready = systemd.next(20s);
  EXPECT_EQ(ready, "READY=1\nSTATUS=Listening on " + loopbackAt(port)) << relay.stderrText();
  EXPECT_TRUE(testing_support::waitForListener(port, 0ms)) << "ready only once it listens";
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(20s), 0) << relay.stderrText();
  const std::string listening = "Server: listening on " + loopbackAt(port) + "\n";
  const std::string said = linesOf("Server", relay.stderrText());
  EXPECT_TRUE(said == listening || said == listening + "Server: closing 1 connection for the shutdown\n") << said;
}

// While it runs, systemd's status line says how many clients it has and
// how many lines it relayed, a few seconds apart; with --max-per-address a
// connection over the cap is reset at once, and stderr says so once.
// Headless or in its window, the same.
TEST_P(RelayWords, StatusCountsTheClientsAndTheCapIsToldOnStderr) {
  const std::uint16_t port = testing_support::freePort();
  NotifySocket systemd;
  Process relay({SERVER_PATH, loopbackAt(port), "--max-per-address", "2"},
                with(*GetParam().env, "NOTIFY_SOCKET", systemd.path()));
  ASSERT_EQ(systemd.next(20s), "READY=1\nSTATUS=Listening on " + loopbackAt(port)) << relay.stderrText();
  TestPeer one(port), two(port);
  one.send("hello\n");
  ASSERT_EQ(two.readBytes(7), "hello\r\n");
  TestPeer three(port);
  EXPECT_EQ(three.readToEnd(), TestPeer::End::Reset) << "one over the cap";
  const std::string counted = "STATUS=Listening on " + loopbackAt(port) + "; 2 clients; 1 line";
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (status != counted && std::chrono::steady_clock::now() < deadline)
    status = systemd.next(testing_support::timeLeft(deadline));
  EXPECT_EQ(status, counted);
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(20s), 0) << relay.stderrText();
  EXPECT_EQ(linesOf("Server", relay.stderrText()), "Server: listening on " + loopbackAt(port) +
                                                        "\nServer: 2 connections from 127.0.0.1 already; refusing more"
                                                        "\nServer: closing 2 connections for the shutdown\n")
      << relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayWords, ::testing::ValuesIn(program_tests::kRelayModes),
                         program_tests::relayModeName);

struct StartFailure {
  const char* name;
  std::string address;  // PORT stands for the port
  std::string line;     // the whole of stderr
};

void PrintTo(const StartFailure& failure, std::ostream* os) { *os << failure.name; }

class RelayStartFailure : public ::testing::TestWithParam<StartFailure> {};

// As a service, each start failure is one line naming the address, exit
// code 1, and systemd never hears READY=1.
TEST_P(RelayStartFailure, IsOneLineNamingTheAddress) {
  const TestListener taken;
  const std::string port = std::to_string(taken.port());
  const auto withPort = [&](std::string text) { return text.replace(text.find("PORT"), 4, port); };
  NotifySocket systemd;
  Process relay({SERVER_PATH, withPort(GetParam().address)},
                with(testing_support::kNoDisplay, "NOTIFY_SOCKET", systemd.path()));
  EXPECT_EQ(relay.waitExit(20s), 1) << relay.stderrText();
  EXPECT_EQ(relay.stderrText(), withPort(GetParam().line));
  EXPECT_EQ(systemd.next(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RelayStartFailure,
    ::testing::Values(StartFailure{"TakenPort", "127.0.0.1:PORT",
                                   "Server: cannot listen on 127.0.0.1:PORT: Could not bind socket. Address and "
                                   "port are already in use.\n"},
                      // 192.0.2.1 (TEST-NET-1) is no address of this machine: nothing is sent.
                      StartFailure{"AddressOfNoInterface", "192.0.2.1:PORT",
                                   "Server: cannot listen on 192.0.2.1:PORT: Socket Error # 10049: Cannot assign "
                                   "requested address.\n"}),
    [](const ::testing::TestParamInfo<StartFailure>& failure) { return std::string(failure.param.name); });

// The window's box keeps the socket error's two lines (ErrorReportTest);
// its copy on stderr is one line.
TEST(WindowWords, ASocketErrorIsOneLineOnStderr) {
  if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
  testing_support::ChatDesktop desktop;
  const std::uint16_t port = testing_support::freePort();  // nobody listens there
  testing_support::ChatWindow chat = desktop.open({CLIENT_PATH, loopbackAt(port)});
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop.clickConnect(chat);
  EXPECT_TRUE(testing_support::reported(chat, "Socket Error # 10061", 20s)) << chat.process->stderrText();
  EXPECT_EQ(linesOf("Client", chat.process->stderrText()), "Client: Socket Error # 10061: Connection refused.\n")
      << chat.process->stderrText();
}

}  // namespace
