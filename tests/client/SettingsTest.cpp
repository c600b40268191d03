// The chat window's relay setting, read in-process from folders of the
// test's own (XDG_CONFIG_HOME and XDG_CONFIG_DIRS point there): which file
// counts, the one line a file that cannot be used is refused with, and the
// line for each key the window does not know.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QSettings>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/Settings.h"
#include "protocol/Protocol.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Kind = net::Endpoint::Kind;
using testing_support::TemporaryFolder;

// A user's folder and two system folders, as the environment names them
// while this lives.
class ConfigurationFolders {
 public:
  // The body can use root_ because members are built before it runs. XDG_CONFIG_DIRS is a
  // colon-separated list in order of preference, so system(0) outranks system(1). The last
  // argument, 1, overwrites values the process was started with.
  ConfigurationFolders() {
    ::setenv("XDG_CONFIG_HOME", user().c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (system(0) + ":" + system(1)).c_str(), 1);
  }
  // Unsets the variables and does not put earlier values back. Two of these objects must not
  // overlap: the one that ends first would take the variables from the other.
  ~ConfigurationFolders() {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_DIRS");
  }
  std::string user() const { return (root_.path() / "home-config").string(); }
  // `which` is 0 or 1; the constructor puts no other folder into XDG_CONFIG_DIRS.
  std::string system(int which) const { return (root_.path() / ("xdg" + std::to_string(which))).string(); }

  // Gives the path for writing a file as well as the one expected in messages, so both follow the
  // same layout.
  static std::string settingFile(const std::string& folder) { return folder + "/lanchat/client.conf"; }
  // Writes `text` as the setting file in `folder`; nothing when `text` is null.
  void write(const std::string& folder, const char* text) const {
    // settingFile() gives a full path while root_ is handed one below itself:
    // <root>/xdg0/lanchat/client.conf becomes xdg0/lanchat/client.conf. The conversion works on
    // the text alone, so the file need not exist yet.
    if (text) root_.write(std::filesystem::path(settingFile(folder)).lexically_relative(root_.path()), text);
  }

 private:
  // Destroyed after the destructor's body, so the variables are unset before the folder object
  // goes.
  TemporaryFolder root_{"lanchat-settings"};
};

TEST(RelaySetting, FilesAreTheOnesQSettingsReadsForTheApplication) {
  const ConfigurationFolders folders;
  const std::vector<std::string> files = client::relaySettingFiles();
  // Stops the test here on another count, since the lines below index all three entries.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], ConfigurationFolders::settingFile(folders.user()));
  EXPECT_EQ(files[1], ConfigurationFolders::settingFile(folders.system(0)));
  EXPECT_EQ(files[2], ConfigurationFolders::settingFile(folders.system(1)));
  // Asks Qt itself for the paths, so that the expected layout is not just this test's own idea of
  // it. fileName() gives one path for each scope, so the second system folder is checked only by
  // the literal comparison above.
  const QSettings userScope(QSettings::NativeFormat, QSettings::UserScope, "lanchat", "client");
  const QSettings systemScope(QSettings::NativeFormat, QSettings::SystemScope, "lanchat", "client");
  EXPECT_EQ(files[0], userScope.fileName().toStdString());
  EXPECT_EQ(files[1], systemScope.fileName().toStdString());
}

TEST(RelaySetting, WithoutTheVariablesTheFilesAreTheHomeAndEtcXdgOnes) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CONFIG_DIRS");
  const char* home = ::getenv("HOME");
  // Building a std::string from a null pointer is undefined, so a missing HOME has to end the test
  // first.
  ASSERT_NE(home, nullptr);
  const std::vector<std::string> files = client::relaySettingFiles();
  // One user's file and one system file: with XDG_CONFIG_DIRS unset, the list falls back to the
  // single folder /etc/xdg.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], std::string(home) + "/.config/lanchat/client.conf");
  EXPECT_EQ(files[1], "/etc/xdg/lanchat/client.conf");
}

struct Case {
  const char* name;
  const char* user;     // the user's file, or none
  const char* system0;  // the first system folder's
  const char* system1;  // the second's
  // Empty when no file sets a relay and also when a value is refused; `problem` tells the two
  // apart.
  std::optional<net::Endpoint> relay;
  // The problem line after the file's name, which the case names by the
  // folder it is in: "user", "system0" or "system1".
  const char* problemIn = nullptr;
  // Null when no problem is expected; otherwise problemIn must be set too. The text starts with ":
  // " because it is appended directly to the file's path.
  const char* problem = nullptr;
};

// Rows that leave out the last two members expect no problem. A value without a port expects
// protocol::kPort, and "[::1]:4000" expects host ::1 without its brackets and port 4000. The row
// with the zone %lo needs a network interface of that name on the machine.
const Case kCases[] = {
    {"no file", nullptr, nullptr, nullptr, std::nullopt},
    {"files without the key", "[General]\nother=1\n", "x=2\n", nullptr, std::nullopt},
    {"the system's", nullptr, "relay=relay.lan\n", nullptr, net::Endpoint{"relay.lan", protocol::kPort, Kind::Name}},
    {"the user's", "relay=192.168.1.5:4000\n", nullptr, nullptr, net::Endpoint{"192.168.1.5", 4000, Kind::IPv4}},
    {"the user's over the system's", "relay=[::1]:4000\n", "relay=relay.lan\n", nullptr,
     net::Endpoint{"::1", 4000, Kind::IPv6}},
    {"a user's file without it leaves the system's", "other=1\n", "relay=relay.lan:4000\n", nullptr,
     net::Endpoint{"relay.lan", 4000, Kind::Name}},
    {"the first system folder over the second", nullptr, "relay=first.lan\n", "relay=second.lan\n",
     net::Endpoint{"first.lan", protocol::kPort, Kind::Name}},
    {"the second system folder", nullptr, nullptr, "relay=second.lan\n",
     net::Endpoint{"second.lan", protocol::kPort, Kind::Name}},
    {"in the General section, quoted, spaced", "[General]\nrelay = \"[fe80::1%lo]:5\"\n", nullptr, nullptr,
     net::Endpoint{"fe80::1%lo", 5, Kind::IPv6}},
    {"a good user's value leaves a bad system one unread", "relay=relay.lan\n", "relay=relay.lan:0\n", nullptr,
     net::Endpoint{"relay.lan", protocol::kPort, Kind::Name}},
    {"a bad port in the system's", nullptr, "relay=relay.lan:0\n", nullptr, std::nullopt, "system0",
     ": relay=relay.lan:0: bad port \"0\": a port is a number from 1 to 65535"},
    {"a bad user's value is not passed over", "relay=::1\n", "relay=relay.lan\n", nullptr, std::nullopt, "user",
     ": relay=::1: bad address \"::1\": write an IPv6 address in brackets, as [::1]"},
    {"a zone that names no interface, as in an argument", nullptr, "relay=[fe80::1%nosuch]\n", nullptr, std::nullopt,
     "system0", ": relay=[fe80::1%nosuch]: bad address \"[fe80::1%nosuch]\": this machine has no network interface \"nosuch\""},
    {"an empty value", "relay=\n", nullptr, nullptr, std::nullopt, "user",
     ": relay=: bad address \"\": the host is missing"},
    {"a list", nullptr, "relay=a.lan,b.lan\n", nullptr, std::nullopt, "system0",
     ": relay=a.lan,b.lan: bad address \"a.lan,b.lan\": \"a.lan,b.lan\" is not a host name"},
    {"a line that does not parse", "[General\nrelay=relay.lan\n", nullptr, nullptr, std::nullopt, "user",
     ": not a settings file (a line in it does not parse)"},
};

TEST(RelaySetting, TheFirstFileThatSetsItCounts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // New folders for each row, so that no file from the row before can supply a relay.
    const ConfigurationFolders folders;
    folders.write(folders.user(), c.user);
    folders.write(folders.system(0), c.system0);
    folders.write(folders.system(1), c.system1);
    const client::RelaySetting setting = client::readRelaySetting();
    EXPECT_EQ(setting.relay, c.relay);
    if (!c.problem) {
      // The message after << is evaluated only when the check fails, which is when the problem
      // holds a value to dereference.
      EXPECT_FALSE(setting.problem) << *setting.problem;
      continue;
    }
    const std::string folder = std::string(c.problemIn) == "user"      ? folders.user()
                               : std::string(c.problemIn) == "system0" ? folders.system(0)
                                                                       : folders.system(1);
    // Compares the whole line; a missing problem is unequal to any string. For the bad port row,
    // "system0" gives <root>/xdg0/lanchat/client.conf followed by ": relay=relay.lan:0: bad port
    // ...".
    EXPECT_EQ(setting.problem, ConfigurationFolders::settingFile(folder) + c.problem);
  }
}

// Each key the window does not know, in each file it read, is named with
// its file; the relay still comes from the file that sets it.
TEST(RelaySetting, UnknownKeysAreNamedWithTheirFilesAndTheRelayStillCounts) {
  struct Unknown {
    const char* name;
    const char* user;
    const char* system0;
    std::optional<net::Endpoint> relay;
    // Listed in the order the lines are expected: the user's file before the system's.
    std::vector<std::pair<const char*, const char*>> ignored;  // folder ("user", "system0"), key
    // Only whether there is a problem; the wording is checked by the table of the test above.
    bool problem = false;
  };
  const net::Endpoint lan{"relay.lan", protocol::kPort, Kind::Name};
  // Keys are written as QSettings names them: one in [chat] carries its section, as chat/relay,
  // while one in [General] has no prefix.
  const Unknown cases[] = {
      {"a misspelling beside the key", "server=relay.lan\nrelay=relay.lan\n", nullptr, lan, {{"user", "server"}}},
      {"a misspelling instead of the key, the system's counts", "server=other.lan\n", "relay=relay.lan\ncolour=red\n", lan,
       {{"user", "server"}, {"system0", "colour"}}},
      {"a key's case counts", "Relay=other.lan\n", "relay=relay.lan\n", lan, {{"user", "Relay"}}},
      {"a key in a section of its own", "[chat]\nrelay=other.lan\n[General]\nrelay=relay.lan\n", nullptr, lan,
       {{"user", "chat/relay"}}},
      {"a file after the one that counts is not read", "relay=relay.lan\n", "server=x\n", lan, {}},
      {"no relay anywhere", "sever=relay.lan\n", nullptr, std::nullopt, {{"user", "sever"}}},
      {"a bad value still ends it, the unknown key named too", "server=x\nrelay=relay.lan:0\n", nullptr, std::nullopt,
       {{"user", "server"}}, true},
  };
  for (const Unknown& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigurationFolders folders;
    folders.write(folders.user(), c.user);
    folders.write(folders.system(0), c.system0);
    const client::RelaySetting setting = client::readRelaySetting();
    EXPECT_EQ(setting.relay, c.relay);
    EXPECT_EQ(setting.problem.has_value(), c.problem);
    std::vector<std::string> expected;
    for (const auto& [folder, key] : c.ignored)
      expected.push_back(ConfigurationFolders::settingFile(std::string(folder) == "user" ? folders.user() : folders.system(0)) +
                         ": unknown key \"" + key + "\", ignored; the window takes relay=HOST[:PORT]");
    // Comparing whole vectors also catches an extra line, a repeated one or a changed order. An
    // empty list demands that nothing was reported, as in the row whose system file is not read.
    EXPECT_EQ(setting.ignored, expected);
  }
}

TEST(RelaySetting, AFileThatCannotBeReadIsAProblem) {
  const ConfigurationFolders folders;
  // Reading a directory as a file fails even for root, whom removed permission bits would not
  // stop.
  std::filesystem::create_directories(ConfigurationFolders::settingFile(folders.user()));  // a folder in its place
  // A good value further down the list: the empty relay below shows that an unreadable file ends
  // the search and is not skipped.
  folders.write(folders.system(0), "relay=relay.lan\n");
  const client::RelaySetting setting = client::readRelaySetting();
  EXPECT_FALSE(setting.relay);
  EXPECT_EQ(setting.problem, ConfigurationFolders::settingFile(folders.user()) + ": cannot be read");
}

}  // namespace
