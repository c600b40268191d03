#pragma once

// The chat line protocol shared by the relay and the chat window: a TCP byte
// stream of lines, each ended by CR LF, in both directions.

#include <chrono>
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

// A line as it goes on the wire: its text, then the terminator.
inline std::string withTerminator(std::string_view text) {
  std::string line;
  line.reserve(text.size() + kTerminator.size());
  line.append(text).append(kTerminator);
  return line;
}

// What the relay reads up to; one CR right before it is dropped as well.
inline constexpr char kLineFeed = '\n';
inline constexpr char kCarriageReturn = '\r';

// The line a client sends: the user name, ">", a space, the message.
inline constexpr std::string_view kLineFormat = "%s> %s";

// Longest line the relay accepts, counted before the LF (a CR included).
inline constexpr std::size_t kMaxLineLength = 16384;

}  // namespace protocol
