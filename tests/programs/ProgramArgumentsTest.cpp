// The built programs with arguments: every bad command line ends them at
// once with exit code 2, its line and where help is on stderr, before any
// window, listener or connection; --help and --version answer on stdout;
// and the relay listens where its argument says. Nothing here uses port
// 1234: a relay told to listen elsewhere needs no lock.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "version.h"
#include "tests/support/Desktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::Process;
using testing_support::TestPeer;
using namespace std::chrono_literals;

using testing_support::kNoDisplay;
using testing_support::kOffscreen;
using Env = testing_support::Environment;

struct Program {
  const char* name;
  const char* path;
  const Env* env;
};
// The relay runs as a service; the window would open offscreen, where it
// stays until it is killed: an early exit shows that none opened.
const Program kServer{"Server", SERVER_PATH, &kNoDisplay};
const Program kClient{"Client", CLIENT_PATH, &kOffscreen};

struct BadRun {
  const Program* program;
  std::vector<std::string> args;
  const char* line;            // the first line on stderr
  const char* hint = nullptr;  // the second, when there is one, after the program's name
};

void PrintTo(const BadRun& run, std::ostream* os) {
  *os << run.program->name;
  for (const auto& arg : run.args) *os << " '" << arg << "'";
}

class BadArguments : public ::testing::TestWithParam<BadRun> {};

// Two lines, not the whole usage, whether stderr is a terminal or a log;
// three with a hint.
TEST_P(BadArguments, EndAtOnceWithTheirLineAndWhereHelpIsAndExitTwo) {
  const BadRun& run = GetParam();
  std::vector<std::string> command{run.program->path};
  command.insert(command.end(), run.args.begin(), run.args.end());
  Process process(command, *run.program->env);
  ASSERT_EQ(process.waitExit(20s), 2) << process.stderrText();
  const std::string name = run.program->name;
  const std::string hint = run.hint ? name + ": " + run.hint + " " + name + "\n" : "";
  EXPECT_EQ(process.stderrText(),
            name + ": " + run.line + "\n" + hint + "Try '" + name + " --help' for more information.\n");
}

// What the programs say to Qt's -platform, after the refusal.
constexpr const char* kPlatformHint =
    "-platform is Qt's; set the environment variable QT_QPA_PLATFORM instead, as in QT_QPA_PLATFORM=offscreen";

INSTANTIATE_TEST_SUITE_P(
    Both, BadArguments,
    ::testing::Values(
        BadRun{&kServer, {"--bogus"}, "Unknown option 'bogus'."},
        BadRun{&kServer, {"localhost"}, "bad address \"localhost\": \"localhost\" is not an IPv4 address "
                                        "(an IPv6 one goes in brackets)"},
        BadRun{&kServer, {":65536"}, "bad port \"65536\": a port is a number from 1 to 65535"},
        BadRun{&kServer, {"127.0.0.1:x"}, "bad port \"x\": a port is a number from 1 to 65535"},
        BadRun{&kServer, {"::"}, "bad address \"::\": write an IPv6 address in brackets, as [::]"},
        BadRun{&kServer, {":4000", ":4001"}, "one argument at most, but \":4001\" follows \":4000\""},
        BadRun{&kClient, {"-q"}, "Unknown option 'q'."},
        BadRun{&kClient, {"relay.lan:0"}, "bad port \"0\": a port is a number from 1 to 65535"},
        BadRun{&kClient, {"[fe80::1%eth0"}, "bad address \"[fe80::1%eth0\": \"[\" without \"]\""},
        BadRun{&kClient, {":4000"}, "bad address \":4000\": the host is missing"},
        BadRun{&kClient, {"a", "b"}, "one argument at most, but \"b\" follows \"a\""},
        BadRun{&kClient, {"-platform", "offscreen"}, "Unknown option 'platform'.", kPlatformHint},
        BadRun{&kServer, {"-platform", "offscreen"}, "Unknown option 'platform'.", kPlatformHint},
        BadRun{&kClient, {"[fe80::1%nosuch]"},
               "bad address \"[fe80::1%nosuch]\": this machine has no network interface \"nosuch\""}),
    [](const ::testing::TestParamInfo<BadRun>& run) {
      return std::string(run.param.program->name) + std::to_string(run.index);
    });

struct Asked {
  const Program* program;
  const char* option;
  std::string expectedStart;  // what stdout begins with
};

void PrintTo(const Asked& asked, std::ostream* os) { *os << asked.program->name << ' ' << asked.option; }

class HelpAndVersion : public ::testing::TestWithParam<Asked> {};

TEST_P(HelpAndVersion, AnswerOnStdoutWithExitZero) {
  const Asked& asked = GetParam();
  const auto result = testing_support::runCommand({asked.program->path, asked.option}, 20s);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output.substr(0, asked.expectedStart.size()), asked.expectedStart) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Both, HelpAndVersion,
                         ::testing::Values(Asked{&kServer, "--help", "Usage: Server [OPTION] [ADDRESS][:PORT]\n"},
                                           Asked{&kServer, "--version", "Server " LANCHAT_VERSION "\n"},
                                           Asked{&kClient, "-h", "Usage: Client [OPTION] [HOST[:PORT]]\n"},
                                           Asked{&kClient, "-v", "Client " LANCHAT_VERSION "\n"}),
                         [](const ::testing::TestParamInfo<Asked>& asked) {
                           return std::string(asked.param.program->name) + std::to_string(asked.index);
                         });

// True when a line sent from `address` comes back through the relay, once.
bool relaysFrom(const std::string& address, std::uint16_t port) {
  try {
    TestPeer peer(address, port);
    peer.send("from " + address + "\n");
    return peer.readBytesAndAnyExtra(address.size() + 7) == "from " + address + "\r\n";
  } catch (const std::exception&) {
    return false;  // refused
  }
}

struct Listening {
  std::string argument;  // with PORT standing for a free port
  std::vector<std::string> reachable, unreachable;
};

void PrintTo(const Listening& l, std::ostream* os) { *os << l.argument; }

class RelayAddress : public ::testing::TestWithParam<Listening> {};

TEST_P(RelayAddress, ListensWhereItsArgumentSays) {
  const Listening& l = GetParam();
  const std::uint16_t port = testing_support::freePort();
  std::string argument = l.argument;
  argument.replace(argument.find("PORT"), 4, std::to_string(port));
  Process relay({SERVER_PATH, argument}, kNoDisplay);
  ASSERT_TRUE(testing_support::waitUntil([&] { return relaysFrom(l.reachable.front(), port); }, 20s))
      << relay.stderrText();
  for (const auto& address : l.reachable) EXPECT_TRUE(relaysFrom(address, port)) << address;
  for (const auto& address : l.unreachable) EXPECT_FALSE(relaysFrom(address, port)) << address;
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(20s), 0) << relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Forms, RelayAddress,
                         ::testing::Values(Listening{":PORT", {"127.0.0.1"}, {"::1"}},
                                           Listening{"127.0.0.1:PORT", {"127.0.0.1"}, {"::1"}},
                                           Listening{"[::1]:PORT", {"::1"}, {"127.0.0.1"}},
                                           Listening{"[::]:PORT", {"127.0.0.1", "::1"}, {}}));

}  // namespace
