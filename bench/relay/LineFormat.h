#pragma once

// The lines the load generator sends: 64 bytes each, CR LF included, so that
// every target carries the same bytes and a receiver can tell who sent a line,
// its place in that sender's sequence and when it left.
//
//   "L" sender(4 hex) seq(8 hex) sent-at(16 hex, ns of the steady clock)
//   '.' padding up to byte 62, then CR LF
//
// The part before the padding is the line's payload: a target that frames
// messages of its own (bench/relay/Wire.h) carries it with less padding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bench {

inline constexpr std::size_t kLineBytes = 64;

struct LineId {
  std::uint32_t sender = 0;
  std::uint32_t seq = 0;
  std::int64_t sentNs = 0;
};

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace detail {

inline void putHex(char* out, std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kDigits[value & 0xf];
    value >>= 4;
  }
}

inline std::optional<std::uint64_t> getHex(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace detail

// The payload's fixed part: 'L' and the three numbers.
inline constexpr std::size_t kPayloadFields = 29;

// Writes exactly `size` (at least kPayloadFields) bytes to `out`: the
// fields, then '.' padding.
inline void formatPayload(char* out, std::size_t size, const LineId& id) {
  out[0] = 'L';
  detail::putHex(out + 1, id.sender, 4);
  detail::putHex(out + 5, id.seq, 8);
  detail::putHex(out + 13, static_cast<std::uint64_t>(id.sentNs), 16);
  for (std::size_t i = kPayloadFields; i < size; ++i) out[i] = '.';
}

// Writes exactly kLineBytes bytes to `out`.
inline void formatLine(char* out, const LineId& id) {
  formatPayload(out, kLineBytes - 2, id);
  out[kLineBytes - 2] = '\r';
  out[kLineBytes - 1] = '\n';
}

// A payload of exactly `size` bytes, as formatPayload() wrote it.
inline std::optional<LineId> parsePayload(std::string_view payload, std::size_t size) {
  if (payload.size() != size || size < kPayloadFields || payload[0] != 'L') return std::nullopt;
  const auto sender = detail::getHex(payload.substr(1, 4));
  const auto seq = detail::getHex(payload.substr(5, 8));
  const auto sent = detail::getHex(payload.substr(13, 16));
  if (!sender || !seq || !sent) return std::nullopt;
  return LineId{static_cast<std::uint32_t>(*sender), static_cast<std::uint32_t>(*seq),
                static_cast<std::int64_t>(*sent)};
}

// `line` is one received line with its LF but without anything after it.
// Lines that are not exactly ours (e.g. pieces of two senders' lines joined
// by a target that forwards raw chunks) give nothing.
inline std::optional<LineId> parseLine(std::string_view line) {
  if (line.size() != kLineBytes || line.substr(kLineBytes - 2) != "\r\n") return std::nullopt;
  return parsePayload(line.substr(0, kLineBytes - 2), kLineBytes - 2);
}

}  // namespace bench
