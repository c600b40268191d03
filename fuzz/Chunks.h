#pragma once

// How the stream targets read their input: a byte stream and the places
// where it is cut into receives, both chosen by the fuzzer.
//
//   byte 0          n = byte % 8: how many chunk sizes follow
//   n bytes         chunk sizes (0..255), used in turn, again and again
//   the rest        the byte stream
//
// With n == 0 the stream arrives in one piece. A size of 0 is an empty
// receive; when a whole round of sizes takes nothing, the rest comes in one
// piece, so that every input ends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

struct Chunked {
  std::span<const std::uint8_t> sizes;
  std::string_view stream;
};

inline Chunked readChunked(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  const auto* streamStart = reinterpret_cast<const char*>(data + 1 + count);
  return {{data + 1, count}, {streamStart, size - 1 - count}};
}

// Calls `receive(chunk)` for each piece of the stream in order; stops early
// when `receive` returns false.
template <class Receive>
void forEachChunk(const Chunked& input, Receive receive) {
  std::string_view rest = input.stream;
  if (input.sizes.empty()) {
    receive(rest);
    return;
  }
  while (!rest.empty()) {
    bool progressed = false;
    for (const std::uint8_t size : input.sizes) {
      const std::string_view chunk = rest.substr(0, size);
      rest.remove_prefix(chunk.size());
      progressed = progressed || !chunk.empty();
      if (!receive(chunk)) return;
      if (rest.empty()) return;
    }
    if (!progressed) {
      receive(rest);
      return;
    }
  }
}

}  // namespace fuzz
