#pragma once

// The relay's command line: `Server [ADDRESS][:PORT] [--cluster URL[,URL...]
// [--chat NAME]]`. With no argument it listens on every IPv4 address, port
// 1234, and relays on its own. An empty --cluster value means no cluster
// (what the service passes when its setting is empty), an empty --chat
// value the default chat.

#include <optional>
#include <string>
#include <vector>

#include "net/Address.h"
#include "server/cluster/ClusterSettings.h"
#include "windows/CommandLine.h"

namespace server {

struct Command {
  windows::CommandLine line;
  net::Endpoint address;  // where to listen, when line.action is Run
  std::optional<cluster::ClusterSettings> cluster;  // the chat shared with other relays
};

Command parseCommandLine(const std::vector<std::string>& words);

windows::CommandLineSyntax commandLineSyntax(const std::string& program);

}  // namespace server
