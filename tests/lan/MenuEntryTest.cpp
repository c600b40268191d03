// An office's set-up across the LAN, from the Debian packages, each unpacked
// as dpkg lays it out: the relay host has the relay's package alone and
// runs its relay; the other host is a PC with the chat window's package
// alone, whose administrator has named that relay once, in the system's
// settings file /etc/xdg/lanchat/client.conf (on the chat host,
// /etc/netns/NAME/xdg is mounted over /etc/xdg). The menu entry's command,
// which names no relay, opens a window there that chats through the relay on
// the other host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "tests/lan/LanFixture.h"
#include "tests/support/ChatDesktop.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using lan_tests::OnHost;
using lan_tests::TwoHostNetwork;
using testing_support::ChatDesktop;
using testing_support::ChatWindow;
using testing_support::Process;
using testing_support::TemporaryFolder;
using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// The words of the menu entry's Exec line.
std::vector<std::string> menuCommand(const fs::path& desktopFile) {
  std::ifstream entry(desktopFile);
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind("Exec=", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    return command;
  }
  return {};
}

// The two hosts, once the packages, a desktop and /etc/xdg are here.
class OfficeLan : public lan_tests::LanHosts {
 protected:
  void SetUp() override {
    for (const fs::path& package : {relayPackage, chatPackage})
      if (!fs::is_regular_file(package))
        GTEST_SKIP() << "no package at \"" << package.string() << "\": scripts/build-deb makes it";
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::is_directory("/etc/xdg")) GTEST_SKIP() << "no /etc/xdg here to mount the chat host's settings over";
    LanHosts::SetUp();
  }

  // `package` unpacked into a root of its own, under `folder`.
  static fs::path unpack(const fs::path& package, const TemporaryFolder& folder) {
    const fs::path root = folder.path() / package.stem();
    const auto unpacked = testing_support::runCommand({"dpkg-deb", "-x", package.string(), root.string()}, 60s);
    EXPECT_EQ(unpacked.exitCode, 0) << unpacked.output;
    return root;
  }

  // The packages scripts/build-deb made for this version (test.sh makes
  // them before the tests).
  const fs::path relayPackage = SERVER_PACKAGE_FILE;
  const fs::path chatPackage = CLIENT_PACKAGE_FILE;
  std::unique_ptr<Process> relay;
};

TEST_F(OfficeLan, TheMenuEntryChatsWithTheRelayTheSystemSettingNames) {
  // The packages, unpacked; the chat window's menu entry names no relay.
  const TemporaryFolder office("lanchat-office");
  const fs::path relayRoot = unpack(relayPackage, office);
  const fs::path root = unpack(chatPackage, office);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> command = menuCommand(root / "usr/share/applications/org.example.LanChat.desktop");
  ASSERT_EQ(command, std::vector<std::string>{"lanchat-client"});

  // The administrator's one line, by the relay host's name.
  const std::string setting = std::string("relay=") + TwoHostNetwork::kRelayHostName + "\n";
  const fs::path systemSettings = fs::path("/etc/netns") / chatHost().name / "xdg/lanchat/client.conf";
  fs::create_directories(systemSettings.parent_path());  // removed with the host
  std::ofstream(systemSettings) << setting;
  ASSERT_EQ(lan_tests::outputOn(chatHost(), {"cat", "/etc/xdg/lanchat/client.conf"}), setting);

  ASSERT_NO_FATAL_FAILURE(startRelay(relay, {}, protocol::kPort, (relayRoot / "usr/bin/lanchat-server").string()));
  std::unique_ptr<TestPeer> peer;
  {
    OnHost onChatHost(chatHost());
    peer = std::make_unique<TestPeer>(lan_tests::kRelayIPv4, protocol::kPort);
  }

  // The menu's command as a user of the chat host runs it: the package's
  // programs on PATH, no settings of the user's own.
  ChatDesktop desktop;
  const std::string path = (root / "usr/bin").string() + ":" + std::getenv("PATH");
  const testing_support::Environment asTheMenuRunsIt{
      {"XDG_CONFIG_DIRS", ""}, {"PATH", path}, {"XDG_CONFIG_HOME", (office.path() / "user-config").string()}};
  const ChatWindow chat = desktop.open(TwoHostNetwork::on(chatHost(), command), asTheMenuRunsIt);
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(chat.process->pid()) + "/exe"), root / "usr/lib/lanchat/Client");

  desktop.clickConnect(chat);
  ASSERT_TRUE(waitUntil([&] { return connectionsFrom(chatHost().ipv4 + ":", protocol::kPort).size() == 2; }, 20s))
      << "the peer and the window, both from the chat host\n"
      << lan_tests::outputOn(relayHost(), {"ss", "-tn"}) << chat.process->stderrText();
  desktop.say(chat, "ann", "사무실 채팅");
  const std::string line = "ann> 사무실 채팅\r\n";
  EXPECT_EQ(peer->readBytesAndAnyExtra(line.size()), line) << chat.process->stderrText();
}

}  // namespace
