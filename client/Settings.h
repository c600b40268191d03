#pragma once

// Where the chat window connects when it is started without an argument, as
// the menu starts it: the setting `relay=HOST[:PORT]` (the argument's form)
// in the settings of the application lanchat/client, which QSettings keeps
// as INI files. The user's, ~/.config/lanchat/client.conf, counts before
// the system's, /etc/xdg/lanchat/client.conf, so that an administrator sets
// the relay once for every user and a user can still choose another.
// XDG_CONFIG_HOME and XDG_CONFIG_DIRS move them, as they move every
// program's. Read once, before the window opens; nothing is ever written.
// A key the window does not know (a misspelling such as server= for
// relay=) is named, with its file, and passed over.

#include <optional>
#include <string>
#include <vector>

#include "net/Address.h"

namespace client {

// The setting's files, in the order QSettings reads them: the user's, then
// one in each system folder. The first that sets the relay wins.
std::vector<std::string> relaySettingFiles();

struct RelaySetting {
  std::optional<net::Endpoint> relay;  // nothing when no file sets one
  // One line when the file that counts cannot be read, or its value does
  // not parse: the file, the value and what is wrong with it
  // ("/etc/xdg/lanchat/client.conf: relay=relay.lan:0: bad port ...").
  std::optional<std::string> problem;
  // One line for each key the window does not know, in each file it read
  // (those before the one that counts, and that one), in the files' order:
  // the file and the key ("~/.config/lanchat/client.conf: unknown key
  // \"server\", ignored; ..."). They end nothing.
  std::vector<std::string> ignored;
};

RelaySetting readRelaySetting(const std::vector<std::string>& files = relaySettingFiles());

}  // namespace client
