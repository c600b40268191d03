// The built chat window and its relay setting, in folders of the test's
// own (XDG_CONFIG_HOME, XDG_CONFIG_DIRS): it connects where the setting
// says, its argument wins over it, a setting it cannot use ends it at once
// with one line, exit code 2, and with a display a box titled Client, and a
// key it does not know is one line on stderr, the window opening all the
// same.
// The relays are listeners of the test's own on ephemeral ports: no lock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/ChatDesktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestListener.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::ChatDesktop;
using testing_support::ChatWindow;
using testing_support::Environment;
using testing_support::loopbackAt;
using testing_support::Process;
using testing_support::TemporaryFolder;
using testing_support::TestListener;
using namespace std::chrono_literals;

// The user's and the system's settings file, inside a Configuration.
constexpr const char* kUsersFile = "home/lanchat/client.conf";
constexpr const char* kSystemsFile = "xdg/lanchat/client.conf";

// A user's and a system configuration folder, empty until written, and a
// runtime folder, so that Qt has nothing to say on stderr about its lack.
class Configuration {
 public:
  // Writes `text` into `file` (kUsersFile, kSystemsFile); its whole path.
  std::string write(const char* file, const std::string& text) const { return folder_.write(file, text).string(); }
  // `base` with the variables that lead the window to these folders.
  Environment environment(Environment base) const {
    base["XDG_CONFIG_HOME"] = folder_.file("home");
    base["XDG_CONFIG_DIRS"] = folder_.file("xdg");
    base["XDG_RUNTIME_DIR"] = runtime_.path().string();
    return base;
  }

 private:
  TemporaryFolder folder_{"lanchat-client-settings"};
  TemporaryFolder runtime_{"lanchat-client-runtime"};  // the user's alone (0700), as Qt wants it
};

struct BadSetting {
  const char* name;
  const char* file;  // kUsersFile or kSystemsFile
  const char* text;
  const char* line;  // after "Client: FILE: "
};

const BadSetting kBadSettings[] = {
    {"UsersBadPort", kUsersFile, "relay=relay.lan:0\n",
     "relay=relay.lan:0: bad port \"0\": a port is a number from 1 to 65535"},
    {"SystemsUnbracketedIPv6", kSystemsFile, "relay=fe80::1\n",
     "relay=fe80::1: bad address \"fe80::1\": write an IPv6 address in brackets, as [fe80::1]"},
    {"SystemsBrokenFile", kSystemsFile, "[General\nrelay=relay.lan\n", "not a settings file (a line in it does not parse)"},
};
// The bad port, in whichever file a test writes it.
const BadSetting& kBadPort = kBadSettings[0];

void PrintTo(const BadSetting& bad, std::ostream* os) { *os << bad.name; }

class BadSettingOffscreen : public ::testing::TestWithParam<BadSetting> {};

// Offscreen nobody could press a box's OK: the line alone, and at once.
TEST_P(BadSettingOffscreen, EndsTheWindowAtOnceWithOneLineAndExitTwo) {
  const BadSetting& bad = GetParam();
  const Configuration configuration;
  const std::string file = configuration.write(bad.file, bad.text);
  Process window(CLIENT_PATH, configuration.environment(testing_support::kOffscreen));
  ASSERT_EQ(window.waitExit(20s), 2) << window.stderrText();
  EXPECT_EQ(window.stderrText(), "Client: " + file + ": " + bad.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Files, BadSettingOffscreen, ::testing::ValuesIn(kBadSettings),
                         [](const ::testing::TestParamInfo<BadSetting>& bad) { return std::string(bad.param.name); });

class ClientSettingOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    desktop = std::make_unique<ChatDesktop>();
  }
  // The window, with `arguments`, reading the settings of `configuration`:
  // started alone, or opened as a chat window.
  std::unique_ptr<Process> start(const std::vector<std::string>& arguments) const {
    return std::make_unique<Process>(client(arguments), configuration.environment(desktop->display().environment()));
  }
  ChatWindow open(const std::vector<std::string>& arguments) const {
    return desktop->open(client(arguments), configuration.environment({}));
  }
  static std::vector<std::string> client(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{CLIENT_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  Configuration configuration;
  std::unique_ptr<ChatDesktop> desktop;
};

TEST_F(ClientSettingOnDesktop, WithoutAnArgumentTheWindowConnectsWhereTheSettingSays) {
  const TestListener system, user;
  configuration.write(kSystemsFile, "relay=" + loopbackAt(system.port()) + "\n");
  const ChatWindow first = open({});
  ASSERT_FALSE(first.window.empty()) << first.process->stderrText();
  desktop->clickConnect(first);
  EXPECT_NO_THROW(system.accept(20s)) << first.process->stderrText();

  configuration.write(kUsersFile, "[General]\nrelay=" + loopbackAt(user.port()) + "\n");
  const ChatWindow second = open({});
  ASSERT_FALSE(second.window.empty()) << second.process->stderrText();
  desktop->clickConnect(second);
  EXPECT_NO_THROW(user.accept(20s)) << "the user's file counts first\n" << second.process->stderrText();
}

// A misspelt key beside the relay's: one line naming it and its file, and
// the window opens and connects where the relay's key says.
TEST_F(ClientSettingOnDesktop, AnUnknownKeyIsOneLineAndTheWindowGoesOn) {
  const TestListener relay;
  const std::string file =
      configuration.write(kUsersFile, "server=relay.lan\nrelay=" + loopbackAt(relay.port()) + "\n");
  const ChatWindow chat = open({});
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop->clickConnect(chat);
  EXPECT_NO_THROW(relay.accept(20s)) << chat.process->stderrText();
  EXPECT_EQ(chat.process->stderrText(),
            "Client: " + file + ": unknown key \"server\", ignored; the window takes relay=HOST[:PORT]\n");
}

// The argument counts first: the settings are not even read.
TEST_F(ClientSettingOnDesktop, TheArgumentWinsOverEvenABadSetting) {
  const TestListener relay;
  configuration.write(kUsersFile, kBadPort.text);
  ChatWindow chat = open({loopbackAt(relay.port())});
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop->clickConnect(chat);
  EXPECT_NO_THROW(relay.accept(20s)) << chat.process->stderrText();
}

// Started from a menu, nobody reads stderr: the box tells it, and the window
// never opens.
TEST_F(ClientSettingOnDesktop, ABadSettingShowsInABoxTitledClientThenExitsTwo) {
  const std::string file = configuration.write(kSystemsFile, kBadPort.text);
  const std::unique_ptr<Process> window = start({});
  const std::string box = desktop->display().newWindowTitled("Client", {}, 20s);
  ASSERT_FALSE(box.empty()) << window->stderrText();
  EXPECT_FALSE(window->waitExit(300ms).has_value()) << "the box waits for its OK";
  EXPECT_TRUE(desktop->display().windowsTitled("Form1").empty()) << "no chat window behind the box";
  desktop->answer(box);
  EXPECT_EQ(window->waitExit(20s), 2) << window->stderrText();
  EXPECT_EQ(window->stderrText(), "Client: " + file + ": " + kBadPort.line + "\n");
}

}  // namespace
