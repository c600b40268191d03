#pragma once

// The chat window's command line: `Client [HOST[:PORT]]`. With no argument
// the window connects to 127.0.0.1, port 1234, as it always has.

#include <optional>
#include <string>
#include <vector>

#include "net/Address.h"
#include "net/TcpClient.h"
#include "windows/CommandLine.h"

namespace client {

struct Command {
  windows::CommandLine line;
  std::optional<net::Endpoint> relay;  // where to connect, when one was given
};

Command parseCommandLine(const std::vector<std::string>& words);

// The relay as the argument and the window's setting write it, HOST[:PORT];
// throws std::invalid_argument (one line) when it does not parse.
net::Endpoint parseRelay(const std::string& text);

windows::CommandLineSyntax commandLineSyntax(const std::string& program);

// The relay the window reaches unless it is told another: this machine's,
// by address literal, so nothing is looked up.
net::Endpoint defaultRelay();

// The window's connection settings for the relay the command line names;
// the fixed ones when it names none.
net::TcpClient::Settings connectionSettings(const std::optional<net::Endpoint>& relay);

}  // namespace client
