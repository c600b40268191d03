#pragma once

// The relay's command line: `Server [ADDRESS][:PORT]`. With no argument it
// listens on every IPv4 address, port 1234.

#include <string>
#include <vector>

#include "net/Address.h"
#include "windows/CommandLine.h"

namespace server {

struct Command {
  windows::CommandLine line;
  net::Endpoint address;  // where to listen, when line.action is Run
};

Command parseCommandLine(const std::vector<std::string>& words);

windows::CommandLineSyntax commandLineSyntax(const std::string& program);

}  // namespace server
