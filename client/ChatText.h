#pragma once

// The chat window's handling of text as bytes: the line it sends, and the
// received bytes it can show without cutting a character in two.

#include <string>
#include <string_view>

namespace client {

// "%s> %s" filled with the user name and the message; no terminator. Any
// byte passes, NUL included.
std::string chatLine(std::string_view userName, std::string_view message);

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
