#pragma once

// What the relay passes on of what it reads, on top of the line rule
// (net/LineInput.h): an empty line is not relayed, and every line goes out
// with CR LF. Its clients' lines and, with a chat, the messages of the
// chat's stream (whoever published them) obey the same rules.

#include <string>
#include <string_view>

#include "net/LineInput.h"
#include "protocol/Protocol.h"

namespace server {

// Adds a line to a batch, as it goes on the wire; an empty line is not
// relayed.
inline void addRelayedLine(std::string& wire, std::string_view line) {
  if (!line.empty()) protocol::appendLine(wire, line);
}

// `bytes` as the relay passes them on: cut into lines by the line rule (a
// last line without an LF counts as a line), every non-empty one with CR
// LF. Throws MaxLineLengthExceeded when a line is over the limit.
inline std::string relayedLinesOf(std::string_view bytes) {
  net::LineInput input;
  input.append(bytes);
  if (!bytes.empty() && bytes.back() != protocol::kLineFeed) input.append(std::string_view(&protocol::kLineFeed, 1));
  std::string wire;
  while (const auto line = input.takeLineView()) addRelayedLine(wire, *line);
  return wire;
}

}  // namespace server
