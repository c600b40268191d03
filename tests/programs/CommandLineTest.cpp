// Both programs' command lines, parsed in-process: what each good form asks
// for, and the one line each bad one is refused with (the address forms
// themselves are tabled in tests/net/AddressTest.cpp).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "version.h"
#include "client/CommandLine.h"
#include "protocol/Protocol.h"
#include "server/CommandLine.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Action = windows::CommandLine::Action;
using Kind = net::Endpoint::Kind;
using Words = std::vector<std::string>;

// One command line that must be refused. The words are what follows the program's name, and the
// error is compared whole, so a change in a parser's wording has to be made here too.
struct Bad {
  Words words;
  // Without the "Server: " in front: the parser leaves the program's name out, and windows::answer
  // puts it there when it prints the line.
  std::string error;
};

// What either program says to a bad command line, whatever its address form.
const Bad kBadForEither[] = {
    {{"-x"}, "Unknown option 'x'."},
    {{"--listen"}, "Unknown option 'listen'."},
    {{"--help=all"}, "Unexpected value after '--help'."},
    // Qt's own options are not taken, and a single dash makes one word of
    // them, not a row of one-letter options.
    {{"-platform", "offscreen"}, "Unknown option 'platform'."},
    {{"-display", ":0"}, "Unknown option 'display'."},
    {{"-hv"}, "Unknown option 'hv'."},
    {{"127.0.0.1:4000", "extra"}, "one argument at most, but \"extra\" follows \"127.0.0.1:4000\""},
    {{"[::1]:", "1"}, "one argument at most, but \"1\" follows \"[::1]:\""},
    {{"127.0.0.1:0"}, "bad port \"0\": a port is a number from 1 to 65535"},
    {{"127.0.0.1:65536"}, "bad port \"65536\": a port is a number from 1 to 65535"},
    {{"127.0.0.1:http"}, "bad port \"http\": a port is a number from 1 to 65535"},
    {{"::1"}, "bad address \"::1\": write an IPv6 address in brackets, as [::1]"},
    {{"[::1"}, "bad address \"[::1\": \"[\" without \"]\""},
    {{"[::g]"}, "bad address \"[::g]\": \"::g\" is not an IPv6 address"},
};

// Help and version, for either program: help wins over version, and both
// over an argument that would otherwise be refused.
struct Asked {
  Words words;
  Action action;
};
// The last row holds two plain words, which alone would be refused as one argument too many; the
// -h behind them still counts, so parsing must not stop at the first fault it meets.
const Asked kAskedOfEither[] = {
    {{"--help"}, Action::Help},   {{"-h"}, Action::Help},       {{"--version"}, Action::Version},
    {{"-v"}, Action::Version},    {{"-v", "-h"}, Action::Help}, {{"--version", "bad:0"}, Action::Version},
    {{"a", "b", "-h"}, Action::Help},
};

// A template because the two parsers return different types, server::Command and client::Command,
// which share a `line` member. The checks are EXPECTs, so a caller's loop goes on to its next row
// after a failure, and the caller's SCOPED_TRACE tells which row it was.
template <class Parse>
void expectRefused(const Parse& parse, const Bad& bad) {
  const windows::CommandLine line = parse(bad.words).line;
  EXPECT_EQ(line.action, Action::Refuse);
  EXPECT_EQ(line.error, bad.error);
}

TEST(ServerCommandLine, GoodFormsSayWhereToListen) {
  struct Good {
    Words words;
    net::Endpoint address;
  };
  const Good cases[] = {
      {{}, {"0.0.0.0", protocol::kPort, Kind::IPv4}},
      {{"192.168.1.5"}, {"192.168.1.5", protocol::kPort, Kind::IPv4}},
      {{"192.168.1.5:1234"}, {"192.168.1.5", 1234, Kind::IPv4}},
      {{"127.0.0.1"}, {"127.0.0.1", protocol::kPort, Kind::IPv4}},
      {{":4000"}, {"0.0.0.0", 4000, Kind::IPv4}},
      {{"[::]"}, {"::", protocol::kPort, Kind::IPv6}},
      {{"[::1]:65535"}, {"::1", 65535, Kind::IPv6}},
      {{"--", ":1"}, {"0.0.0.0", 1, Kind::IPv4}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const server::Command command = server::parseCommandLine(c.words);
    // The parser's error is streamed so that a good form wrongly refused shows the reason in the
    // failure.
    EXPECT_EQ(command.line.action, Action::Run) << command.line.error;
    EXPECT_EQ(command.address, c.address);
  }
}

TEST(ServerCommandLine, BadFormsAreRefusedWithOneLine) {
  // Starts from a copy of the shared table and adds what the server alone words this way. It
  // listens on literal addresses and takes no names, so "relay.lan", a good argument for the
  // client, is refused here.
  std::vector<Bad> cases(std::begin(kBadForEither), std::end(kBadForEither));
  cases.push_back({{"relay.lan"}, "bad address \"relay.lan\": \"relay.lan\" is not an IPv4 address "
                                  "(an IPv6 one goes in brackets)"});
  // 256 is one more than a part of an IPv4 address can hold.
  cases.push_back({{"1.2.3.256"}, "bad address \"1.2.3.256\": \"1.2.3.256\" is not an IPv4 address "
                                  "(an IPv6 one goes in brackets)"});
  // A lone dash is read as the address argument, not as an option without a letter, so the error
  // is about an address.
  cases.push_back({{"-"}, "bad address \"-\": \"-\" is not an IPv4 address (an IPv6 one goes in brackets)"});
  for (const Bad& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    expectRefused(server::parseCommandLine, c);
  }
}

TEST(ServerCommandLine, HelpAndVersion) {
  for (const Asked& c : kAskedOfEither) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Just the action is compared: for help and version the table says nothing of the address,
    // which may even be a bad one, as in "bad:0".
    EXPECT_EQ(server::parseCommandLine(c.words).line.action, c.action);
  }
}

TEST(ClientCommandLine, GoodFormsNameTheRelay) {
  struct Good {
    Words words;
    net::Endpoint relay;
  };
  // The kind comes from the form of the text, with no lookup: "localhost" stays a Name although it
  // commonly stands for loopback. A scope such as "%lo" stays part of the host, and the brackets
  // are dropped.
  const Good cases[] = {
      {{"relay.lan"}, {"relay.lan", protocol::kPort, Kind::Name}},
      {{"192.168.1.5:4000"}, {"192.168.1.5", 4000, Kind::IPv4}},
      {{"[fe80::1%lo]"}, {"fe80::1%lo", protocol::kPort, Kind::IPv6}},  // an interface every machine has
      {{"[fe80::1%1]"}, {"fe80::1%1", protocol::kPort, Kind::IPv6}},    // lo by its number
      {{"[::1]:4000"}, {"::1", 4000, Kind::IPv6}},
      {{"localhost:1"}, {"localhost", 1, Kind::Name}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const client::Command command = client::parseCommandLine(c.words);
    EXPECT_EQ(command.line.action, Action::Run) << command.line.error;
    // An ASSERT, since the next line dereferences the optional, which is undefined when it is
    // empty. It ends the whole test, not just this row.
    ASSERT_TRUE(command.relay.has_value());
    EXPECT_EQ(*command.relay, c.relay);
    // Follows the relay one step further, into the settings a TcpClient is given, so that an
    // address parsed well but lost on the way also fails.
    const net::TcpClient::Settings settings = client::connectionSettings(command.relay);
    EXPECT_EQ(settings.address, c.relay);
  }
}

TEST(ClientCommandLine, NoArgumentKeepsTheFixedRelay) {
  const client::Command command = client::parseCommandLine({});
  EXPECT_EQ(command.line.action, Action::Run);
  EXPECT_FALSE(command.relay.has_value());
  const net::TcpClient::Settings settings = client::connectionSettings(command.relay);
  // The parentheses around the Endpoint are needed: the preprocessor does not see braces as
  // grouping and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(settings.address, (net::Endpoint{"127.0.0.1", protocol::kPort, net::Endpoint::Kind::IPv4}));
}

TEST(ClientCommandLine, BadFormsAreRefusedWithOneLine) {
  std::vector<Bad> cases(std::begin(kBadForEither), std::end(kBadForEither));
  // The same word as in the server's test, but the client's line ends without the remark on
  // brackets for IPv6, so the row cannot move to the shared table.
  cases.push_back({{"1.2.3.256"}, "bad address \"1.2.3.256\": \"1.2.3.256\" is not an IPv4 address"});
  // A good form for the server, where a missing host means every IPv4 address; a client needs a
  // host to connect to.
  cases.push_back({{":4000"}, "bad address \":4000\": the host is missing"});
  // An empty word is still an argument: it is refused, and does not fall back to the fixed relay
  // as no argument at all does.
  cases.push_back({{""}, "bad address \"\": the host is missing"});
  cases.push_back({{"relay!lan"}, "bad address \"relay!lan\": \"relay!lan\" is not a host name"});
  // After "--" a leading dash no longer makes an option, so the refusal is about the host name and
  // not about an unknown option.
  cases.push_back({{"--", "-relay"}, "bad address \"-relay\": \"-relay\" is not a host name"});
  // Unlike the other rows, this one and the next depend on the machine: they hold as long as it
  // has no interface named "nosuch" and none numbered 99999.
  cases.push_back({{"[fe80::1%nosuch]"},
                   "bad address \"[fe80::1%nosuch]\": this machine has no network interface \"nosuch\""});
  cases.push_back({{"[fe80::1%99999]:4000"},
                   "bad address \"[fe80::1%99999]:4000\": this machine has no network interface \"99999\""});
  for (const Bad& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    expectRefused(client::parseCommandLine, c);
  }
}

TEST(ClientCommandLine, HelpAndVersion) {
  for (const Asked& c : kAskedOfEither) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(client::parseCommandLine(c.words).line.action, c.action);
  }
}

struct Answered {
  int exitCode;
  std::string out, err;
};

// Runs windows::answer with string streams in place of stdout and stderr, so that both texts and
// the exit code can be checked without starting a program. The syntax is the server's, named
// "Server", even for a line that came from the client's parser.
Answered answer(const windows::CommandLine& line) {
  std::ostringstream out, err;
  const int code = windows::answer(line, server::commandLineSyntax("Server"), out, err);
  return {code, out.str(), err.str()};
}

TEST(CommandLineAnswer, HelpGoesToStdoutWithExitZero) {
  const Answered a = answer(server::parseCommandLine({"--help"}).line);
  EXPECT_EQ(a.exitCode, 0);
  // rfind from position 0 can match only at the very start, so this is a "starts with" check; the
  // rest of the help may change freely.
  EXPECT_EQ(a.out.rfind("Usage: Server [OPTION] [ADDRESS][:PORT]\n", 0), 0u) << a.out;
  EXPECT_NE(a.out.find("--version"), std::string::npos);
  EXPECT_EQ(a.err, "");
}

TEST(CommandLineAnswer, VersionIsTheProjectsOnStdoutWithExitZero) {
  const Answered a = answer(server::parseCommandLine({"--version"}).line);
  EXPECT_EQ(a.exitCode, 0);
  // Built from LANCHAT_VERSION, so a new version number needs no change here.
  EXPECT_EQ(a.out, std::string("Server ") + LANCHAT_VERSION + "\n");
  EXPECT_EQ(a.err, "");
}

// Two lines, not the whole usage: a journal or a terminal keeps them readable.
TEST(CommandLineAnswer, RefusalIsOneLineThenWhereHelpIsOnStderrWithExitTwo) {
  // The missing host is fine for the server, so port 0 is the one thing wrong with this argument.
  const Answered a = answer(server::parseCommandLine({":0"}).line);
  EXPECT_EQ(a.exitCode, 2);
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, "Server: bad port \"0\": a port is a number from 1 to 65535\n"
                   "Try 'Server --help' for more information.\n");
}

// The launchers exec the programs under their own file names and say in
// LANCHAT_STARTED_AS what the user typed; nothing the program starts sees it.
TEST(StartedAs, TheLaunchersNameElseTheFileName) {
  ::unsetenv(windows::kStartedAsVariable);
  // The variable is cleared first because the environment the test runs in may hold it; without it
  // the name is what follows the last slash.
  EXPECT_EQ(windows::startedAs("/usr/lib/lanchat/Client"), "Client");
  ::setenv(windows::kStartedAsVariable, "lanchat-client", 1);
  EXPECT_EQ(windows::startedAs("/usr/lib/lanchat/Client"), "lanchat-client");
  EXPECT_EQ(std::getenv(windows::kStartedAsVariable), nullptr) << "the variable is gone";
  ::setenv(windows::kStartedAsVariable, "", 1);
  // Set but empty counts as not set: the file name is used, not an empty name.
  EXPECT_EQ(windows::startedAs("./Server"), "Server");
}

// Qt's own options that these programs take from the environment: the
// refusal's line stays, and a second says what to set instead.
TEST(CommandLineAnswer, QtsOwnOptionsAreRefusedWithWhatToSetInstead) {
  struct Hinted {
    Words words;
    std::string hint;  // empty: none
  };
  // The hint's example is fixed and does not repeat the user's value: "--platform=xcb" is still
  // answered with QT_QPA_PLATFORM=offscreen, and "-display :1" with DISPLAY=:0. PROGRAM stays in
  // the hint as a placeholder until the line is printed.
  const Hinted cases[] = {
      {{"-platform", "offscreen"},
       "-platform is Qt's; set the environment variable QT_QPA_PLATFORM instead, as in QT_QPA_PLATFORM=offscreen PROGRAM"},
      {{"--platform=xcb"},
       "-platform is Qt's; set the environment variable QT_QPA_PLATFORM instead, as in QT_QPA_PLATFORM=offscreen PROGRAM"},
      {{"-display", ":1"}, "-display is Qt's; set the environment variable DISPLAY instead, as in DISPLAY=:0 PROGRAM"},
      {{"-x"}, ""},
      {{"127.0.0.1:0"}, ""},
  };
  for (const Hinted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(server::parseCommandLine(c.words).line.hint, c.hint);
    EXPECT_EQ(client::parseCommandLine(c.words).line.hint, c.hint);
  }
  // The line is the client's but the syntax the server's, hence "Server" throughout. Printing puts
  // that name in place of PROGRAM in the hint, and the hint goes between the refusal and the
  // pointer to the help.
  const Answered a = answer(client::parseCommandLine({"-platform", "offscreen"}).line);
  EXPECT_EQ(a.exitCode, 2);
  EXPECT_EQ(a.err, "Server: Unknown option 'platform'.\n"
                   "Server: -platform is Qt's; set the environment variable QT_QPA_PLATFORM instead, as in "
                   "QT_QPA_PLATFORM=offscreen Server\n"
                   "Try 'Server --help' for more information.\n");
}

// Exit code 0 is also what help and version give, so the code alone does not tell a caller whether
// to go on; the line's action does.
TEST(CommandLineAnswer, ARunningCommandLineHasNoAnswer) {
  const Answered a = answer(server::parseCommandLine({}).line);
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(a.out + a.err, "");
}

// --cluster and --chat: the engine's nodes and the chat shared through it.
TEST(ServerCommandLine, ClusterAndChatNameTheSharedChat) {
  using server::cluster::ClusterSettings;
  struct Good {
    Words words;
    std::optional<ClusterSettings> cluster;
    // A default, so that only the row that also gives an address has to spell it out.
    net::Endpoint address{"0.0.0.0", protocol::kPort, Kind::IPv4};
  };
  const Good cases[] = {
      {{}, std::nullopt},
      {{"--cluster", "nats://10.0.0.1:4222"}, ClusterSettings{{"nats://10.0.0.1:4222"}, "lanchat"}},
      {{"--cluster=nats://a.lan:1,nats://[::1]:4223", "--chat", "office-2_b"},
       ClusterSettings{{"nats://a.lan:1", "nats://[::1]:4223"}, "office-2_b"}},
      {{"--cluster", "nats://relay.lan"}, ClusterSettings{{"nats://relay.lan:4222"}, "lanchat"}},
      {{"--chat", "x", "--cluster", "nats://a:1", "--cluster", "nats://b:2"}, ClusterSettings{{"nats://b:2"}, "x"}},
      {{":4000", "--cluster", "nats://a:1"}, ClusterSettings{{"nats://a:1"}, "lanchat"}, {"0.0.0.0", 4000, Kind::IPv4}},
      {{"--cluster", "tls://a.lan,tls://[::1]:4443"}, ClusterSettings{{"tls://a.lan:4222", "tls://[::1]:4443"}}},
      // What the service passes when its settings are empty.
      {{"--cluster=", "--chat="}, std::nullopt},
      {{"--cluster=", "--chat=", "--cluster-auth=", "--cluster-ca="}, std::nullopt},
      {{"--cluster=nats://a:1", "--chat=", "--cluster-auth="}, ClusterSettings{{"nats://a:1"}, "lanchat"}},
      {{"--cluster=tls://a:1", "--cluster-ca="}, ClusterSettings{{"tls://a:1"}, "lanchat"}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const server::Command command = server::parseCommandLine(c.words);
    EXPECT_EQ(command.line.action, Action::Run) << command.line.error;
    EXPECT_EQ(command.cluster, c.cluster);
    EXPECT_EQ(command.address, c.address);
  }
}

TEST(ServerCommandLine, BadClusterAndChatValuesAreRefusedWithOneLine) {
  // The longest name still allowed; one more "a" makes it too long. The expected error spells the
  // limit out as 64, so a change of kLongestChatName must be made in that text as well.
  const std::string longest(server::cluster::kLongestChatName, 'a');
  const std::string kMixed = "bad --cluster value: nats:// and tls:// mixed (TLS is for every node or none)";
  const Bad cases[] = {
      {{"--cluster", "127.0.0.1:4222"}, "bad --cluster URL \"127.0.0.1:4222\": it starts with nats:// or tls://"},
      {{"--cluster", "ws://a:1"}, "bad --cluster URL \"ws://a:1\": it starts with nats:// or tls://"},
      {{"--cluster", "nats://a:65536"}, "bad --cluster URL \"nats://a:65536\": bad port \"65536\": a port is a number from 1 to 65535"},
      {{"--cluster", "nats://a:1,"}, "bad --cluster value: an empty URL between commas"},
      {{"--cluster", "nats://a:1/path"}, "bad --cluster URL \"nats://a:1/path\": only nats://HOST:PORT is taken"},
      {{"--cluster", "nats://a!b:1"}, "bad --cluster URL \"nats://a!b:1\": bad address \"a!b:1\": \"a!b\" is not a host name"},
      {{"--cluster", "nats://::1:4222"},
       "bad --cluster URL \"nats://::1:4222\": bad address \"::1:4222\": write an IPv6 address in brackets, as [::1:4222]"},
      {{"--cluster", "nats://a:1\nnats://b:1"}, "bad --cluster value: it holds a control character"},
      {{"--cluster"}, "Missing value after '--cluster'."},
      {{"--cluster", "nats://a:1", "--chat", "a.b"}, "bad --chat name \"a.b\": only letters, digits, \"-\" and \"_\""},
      {{"--cluster", "nats://a:1", "--chat", "caf\xc3\xa9"},
       "bad --chat name \"caf\xc3\xa9\": only letters, digits, \"-\" and \"_\""},
      {{"--cluster", "nats://a:1", "--chat", longest + "a"},
       "bad --chat name \"" + longest + "a\": at most 64 characters"},
      {{"--cluster", "nats://a:1", "--chat", "a\tb"}, "bad --chat name: it holds a control character"},
      {{"--chat", "office"}, "--chat names a chat of an engine: it needs --cluster"},
      {{"--cluster", "tls://a:1,nats://b:1"}, kMixed},
      {{"--cluster", "nats://a:1,tls://b:1"}, kMixed},
      {{"--cluster", "tls://u:p@a:1"}, "bad --cluster URL \"tls://u:p@a:1\": only tls://HOST:PORT is taken"},
      {{"--cluster-auth", "/etc/engine.auth"}, "--cluster-auth names the engine's credentials: it needs --cluster"},
      {{"--cluster-ca", "/etc/ca.pem"},
       "--cluster-ca names the CA of the engine's certificates: it needs --cluster with tls:// URLs"},
      {{"--cluster", "nats://a:1", "--cluster-ca", "/etc/ca.pem"},
       "--cluster-ca names the CA of the engine's certificates: it needs --cluster with tls:// URLs"},
      {{"--cluster", "nats://a:1", "--cluster-auth", "/nonexistent/engine.auth"},
       "bad --cluster-auth file \"/nonexistent/engine.auth\": No such file or directory"},
      {{"--cluster", "tls://a:1", "--cluster-ca", "/nonexistent/ca.pem"},
       "bad --cluster-ca file \"/nonexistent/ca.pem\": No such file or directory"},
      {{"--cluster", "nats://a:1", "--cluster-auth", "a\nb"}, "bad --cluster-auth value: it holds a control character"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    expectRefused(server::parseCommandLine, c);
  }
  // The other side of the limit: exactly the longest name is accepted, where the table refuses it
  // with one character more.
  EXPECT_EQ(server::parseCommandLine({"--cluster", "nats://a:1", "--chat", longest}).line.action, Action::Run);
}

// --cluster-auth and --cluster-ca: read from their files at once, so that
// a file that cannot serve is a bad argument (every form of those files:
// tests/cluster/EngineCredentialsTest.cpp).
TEST(ServerCommandLine, ClusterAuthAndCaAreReadFromTheirFiles) {
  const testing_support::TemporaryFolder folder("lanchat-command-line");
  const std::string auth = folder.write("engine.auth", "user=relay\npassword=s3cret\n");
  const std::string ca = folder.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  ::chmod(auth.c_str(), 0600);
  // The mode is set to 0600 before this call because the parser refuses a credentials file that
  // others may read, and the mode a new file gets depends on the process's umask.
  const server::Command command =
      server::parseCommandLine({"--cluster", "tls://a:1", "--cluster-auth", auth, "--cluster-ca", ca});
  ASSERT_EQ(command.line.action, Action::Run) << command.line.error;
  ASSERT_TRUE(command.cluster.has_value());
  EXPECT_EQ(command.cluster->credentials.kind, server::cluster::EngineCredentials::Kind::Password);
  EXPECT_EQ(command.cluster->credentials.user, "relay");
  EXPECT_EQ(command.cluster->credentials.secret, "s3cret");
  // The CA is kept as a path, whereas the credentials above are kept as the values read from their
  // file.
  EXPECT_EQ(command.cluster->caFile, ca);

  ::chmod(auth.c_str(), 0644);
  // The same file with the same contents, changed only in its mode, so nothing but the mode can be
  // the reason for the refusal.
  const windows::CommandLine refused =
      server::parseCommandLine({"--cluster", "nats://a:1", "--cluster-auth", auth}).line;
  EXPECT_EQ(refused.action, Action::Refuse);
  EXPECT_EQ(refused.error,
            "bad --cluster-auth file \"" + auth + "\": others than its owner may read it (mode 0644); chmod 600 it");
}

// --max-per-address: the connections one address may hold at a time; none,
// 0 or an empty value (what the service passes when its setting is empty):
// no cap.
TEST(ServerCommandLine, MaxPerAddressCapsTheConnectionsOfOneAddress) {
  struct Good {
    Words words;
    std::size_t cap;
  };
  // 1000000 is the largest cap taken. In the last row the second value replaces the first, and
  // "007" is read as the decimal number 7, leading zeros and all.
  const Good cases[] = {
      {{}, 0},
      {{"--max-per-address", "64"}, 64},
      {{"--max-per-address=1", ":4000"}, 1},
      {{"--max-per-address", "0"}, 0},
      {{"--max-per-address="}, 0},
      {{"--max-per-address", "1000000"}, 1'000'000},
      {{"--max-per-address", "3", "--max-per-address", "007"}, 7},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const server::Command command = server::parseCommandLine(c.words);
    EXPECT_EQ(command.line.action, Action::Run) << command.line.error;
    EXPECT_EQ(command.maxPerAddress, c.cap);
  }
  // The help is checked as well, so that the option cannot be taken by the parser yet stay
  // unmentioned to users.
  const std::string help = answer(server::parseCommandLine({"--help"}).line).out;
  EXPECT_NE(help.find("--max-per-address N"), std::string::npos) << help;
}

TEST(ServerCommandLine, BadMaxPerAddressValuesAreRefusedWithOneLine) {
  const std::string range = "a number from 0 (no cap) to 1000000";
  // The word after the option is its value even when it starts with a dash, so "-1" is a bad
  // number and not an unknown option. The twenty nines exceed what 64 bits hold and must be
  // refused, not wrapped into some smaller cap. The whole value has to be digits: neither the "k"
  // of "64k" nor the space of " 64" is skipped. The bare option lacks a value, unlike
  // "--max-per-address=", whose empty one means no cap.
  const Bad cases[] = {
      {{"--max-per-address", "-1"}, "bad --max-per-address value \"-1\": " + range},
      {{"--max-per-address", "1000001"}, "bad --max-per-address value \"1000001\": " + range},
      {{"--max-per-address", "99999999999999999999"}, "bad --max-per-address value \"99999999999999999999\": " + range},
      {{"--max-per-address", "64k"}, "bad --max-per-address value \"64k\": " + range},
      {{"--max-per-address", " 64"}, "bad --max-per-address value \" 64\": " + range},
      {{"--max-per-address"}, "Missing value after '--max-per-address'."},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    expectRefused(server::parseCommandLine, c);
  }
}

}  // namespace
