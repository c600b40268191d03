#pragma once

// The relay's command line: `Server [ADDRESS][:PORT] [--max-per-address N]
// [--cluster URL[,URL...] [--chat NAME] [--cluster-auth FILE] [--cluster-ca
// FILE]]`. With no argument it listens on every IPv4 address, port 1234,
// admits any number of connections from one address, and relays on its own.
// An empty value of these options means the option not given (what the
// service passes when its setting is empty): no cap, no cluster, the default
// chat, no credentials, the system's CAs. The files are read here, so that
// one that cannot serve is refused like any bad argument.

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
  std::size_t maxPerAddress = 0;  // connections from one address at a time; 0: no cap
};

// The most --max-per-address takes.
inline constexpr std::size_t kMostPerAddress = 1'000'000;

Command parseCommandLine(const std::vector<std::string>& words);

windows::CommandLineSyntax commandLineSyntax(const std::string& program);

}  // namespace server
