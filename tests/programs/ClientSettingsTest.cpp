// The built chat window and its relay setting, in folders of the test's
// own (XDG_CONFIG_HOME, XDG_CONFIG_DIRS): it connects where the setting
// says, its argument wins over it, and a setting it cannot use ends it at
// once with one line, exit code 2, and with a display a box titled Client.
// The relays are listeners of the test's own on ephemeral ports: no lock.

#include <gtest/gtest.h>

#include <filesystem>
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

// A user's and a system configuration folder, empty until written, and a
// runtime folder, so that Qt has nothing to say on stderr about its lack.
class Configuration {
 public:
  Configuration() {
    std::filesystem::create_directory(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
  }
  std::string userFile() const { return (folder_.path() / "home/lanchat/client.conf").string(); }
  std::string systemFile() const { return (folder_.path() / "xdg/lanchat/client.conf").string(); }
  void writeUser(const std::string& text) const { folder_.write("home/lanchat/client.conf", text); }
  void writeSystem(const std::string& text) const { folder_.write("xdg/lanchat/client.conf", text); }
  // `base` with the variables that lead the window to these folders.
  Environment environment(Environment base) const {
    base["XDG_CONFIG_HOME"] = (folder_.path() / "home").string();
    base["XDG_CONFIG_DIRS"] = (folder_.path() / "xdg").string();
    base["XDG_RUNTIME_DIR"] = runtime();
    return base;
  }

 private:
  std::string runtime() const { return (folder_.path() / "runtime").string(); }
  TemporaryFolder folder_{"lanchat-client-settings"};
};

struct BadSetting {
  const char* name;
  bool inUsersFile;
  const char* text;
  const char* line;  // after "Client: FILE: "
};

const BadSetting kBadSettings[] = {
    {"UsersBadPort", true, "relay=relay.lan:0\n", "relay=relay.lan:0: bad port \"0\": a port is a number from 1 to 65535"},
    {"SystemsUnbracketedIPv6", false, "relay=fe80::1\n",
     "relay=fe80::1: bad address \"fe80::1\": write an IPv6 address in brackets, as [fe80::1]"},
    {"SystemsBrokenFile", false, "[General\nrelay=relay.lan\n", "not a settings file (a line in it does not parse)"},
};

void PrintTo(const BadSetting& bad, std::ostream* os) { *os << bad.name; }

class BadSettingOffscreen : public ::testing::TestWithParam<BadSetting> {};

// Offscreen nobody could press a box's OK: the line alone, and at once.
TEST_P(BadSettingOffscreen, EndsTheWindowAtOnceWithOneLineAndExitTwo) {
  const BadSetting& bad = GetParam();
  const Configuration configuration;
  if (bad.inUsersFile)
    configuration.writeUser(bad.text);
  else
    configuration.writeSystem(bad.text);
  Process window(CLIENT_PATH, configuration.environment(testing_support::kOffscreen));
  ASSERT_EQ(window.waitExit(20s), 2) << window.stderrText();
  const std::string file = bad.inUsersFile ? configuration.userFile() : configuration.systemFile();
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
  configuration.writeSystem("relay=" + loopbackAt(system.port()) + "\n");
  const ChatWindow first = open({});
  ASSERT_FALSE(first.window.empty()) << first.process->stderrText();
  desktop->clickConnect(first);
  EXPECT_NO_THROW(system.accept(20s)) << first.process->stderrText();

  configuration.writeUser("[General]\nrelay=" + loopbackAt(user.port()) + "\n");
  const ChatWindow second = open({});
  ASSERT_FALSE(second.window.empty()) << second.process->stderrText();
  desktop->clickConnect(second);
  EXPECT_NO_THROW(user.accept(20s)) << "the user's file counts first\n" << second.process->stderrText();
}

// The argument counts first: the settings are not even read.
TEST_F(ClientSettingOnDesktop, TheArgumentWinsOverEvenABadSetting) {
  const TestListener relay;
  configuration.writeUser("relay=relay.lan:0\n");
  ChatWindow chat = open({loopbackAt(relay.port())});
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop->clickConnect(chat);
  EXPECT_NO_THROW(relay.accept(20s)) << chat.process->stderrText();
}

// Started from a menu, nobody reads stderr: the box tells it, and the window
// never opens.
TEST_F(ClientSettingOnDesktop, ABadSettingShowsInABoxTitledClientThenExitsTwo) {
  configuration.writeSystem("relay=relay.lan:0\n");
  const std::unique_ptr<Process> window = start({});
  const std::string box = desktop->display().newWindowTitled("Client", {}, 20s);
  ASSERT_FALSE(box.empty()) << window->stderrText();
  EXPECT_FALSE(window->waitExit(300ms).has_value()) << "the box waits for its OK";
  EXPECT_TRUE(desktop->display().windowsTitled("Form1").empty()) << "no chat window behind the box";
  desktop->answer(box);
  EXPECT_EQ(window->waitExit(20s), 2) << window->stderrText();
  EXPECT_EQ(window->stderrText(),
            "Client: " + configuration.systemFile() + ": relay=relay.lan:0: bad port \"0\": a port is a number from 1 to 65535\n");
}

}  // namespace
