#pragma once

// The chat window's handling of text as bytes: the line it sends, and the
// received bytes it can show without cutting a character in two.

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/Protocol.h"

namespace client {

// The longest line the window sends, in bytes before its CR LF (16383).
// The relay refuses a line with more than protocol::kMaxLineLength bytes
// before its LF, and counts the CR of the terminator among them.
inline constexpr std::size_t kLongestLine =
    protocol::kMaxLineLength - protocol::kTerminator.find(protocol::kLineFeed);

// Whether the relay takes `line` (without its terminator).
inline bool fitsTheRelay(std::string_view line) noexcept { return line.size() <= kLongestLine; }

// "%s> %s" filled with the user name and the message; no terminator. Any
// byte passes, NUL included.
std::string chatLine(std::string_view userName, std::string_view message);

// A field's text made one line: each character that breaks a line, on the
// wire (LF) or in a log (CR, U+2028 LINE SEPARATOR, U+2029 PARAGRAPH
// SEPARATOR), becomes a space, which is how a one-line field shows it.
// Every other byte passes. UTF-8 in and out.
std::string withBreaksAsSpaces(std::string_view text);

// Joins received chunks so that a UTF-8 character split between two
// receives is shown whole: the incomplete tail of a chunk (at most three
// bytes) is held back and put in front of the next one. Everything else
// passes unchanged, invalid bytes included.
class Utf8Tail {
 public:
  // The bytes of `held + chunk` that end on a character boundary.
  std::string complete(std::string_view chunk);
  // Forgets a held tail (a new connection starts clean).
  void reset() noexcept { held_.clear(); }
  std::size_t heldBytes() const noexcept { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace client
