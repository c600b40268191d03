#pragma once

// The chat line protocol shared by the relay and the chat window: a TCP byte
// stream of lines, each ended by CR LF, in both directions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// Port the relay listens on and the chat window connects to, unless either
// is told another.
inline constexpr std::uint16_t kPort = 1234;

// Every line either side sends ends with these two bytes.
inline constexpr std::string_view kTerminator = "\r\n";

// Puts a line on the wire: its text, then the terminator. The one place
// where either side adds a terminator.
inline void appendLine(std::string& wire, std::string_view text) { wire.append(text).append(kTerminator); }

// One line as it goes on the wire.
inline std::string withTerminator(std::string_view text) {
  std::string line;
  line.reserve(text.size() + kTerminator.size());
  appendLine(line, text);
  return line;
}

// What the relay reads up to; one CR right before it is dropped as well.
inline constexpr char kLineFeed = '\n';
inline constexpr char kCarriageReturn = '\r';

// Longest line the relay accepts: 16384 bytes before the LF, a CR right
// before the LF counted among them. So a line ended by CR LF holds at most
// 16383 bytes of text, one ended by LF alone 16384. The relay ends the
// sender's connection as soon as an LF comes with more before it, or more
// than this many bytes wait with no LF among them.
inline constexpr std::size_t kMaxLineLength = 16384;

}  // namespace protocol
