#pragma once

// Where the network layer's lines for the relay's admin go. The program
// hands one sink down (its stderr, in its own name, as one line each), so
// that nothing in this layer writes to a stream of its own.

#include <functional>
#include <string_view>

namespace net {

// One line, without the program's name or a line break.
using Report = std::function<void(std::string_view line)>;

// Hands `line` to `report`, when there is one. A sink that fails (no
// memory) costs that line only.
inline void tell(const Report& report, std::string_view line) noexcept {
  if (!report) return;
  try {
    report(line);
  } catch (...) {
  }
}

}  // namespace net
