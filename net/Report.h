#pragma once

// Where the network layer's lines for the relay's admin go. The program
// hands one sink down (its stderr, in its own name, as one line each), so
// that nothing in this layer writes to a stream of its own.

#include <concepts>
#include <functional>
#include <string_view>

namespace net {

// One line, without the program's name or a line break.
using Report = std::function<void(std::string_view line)>;

// Hands the line `makeLine()` makes to `report`, when there is one. A line
// or a sink that fails (no memory) costs that line only.
template <std::invocable MakeLine>
void tell(const Report& report, MakeLine makeLine) noexcept {
  if (!report) return;
  try {
    report(makeLine());
  } catch (...) {
  }
}

inline void tell(const Report& report, std::string_view line) noexcept {
  tell(report, [line] { return line; });
}

}  // namespace net
