// The line reader against any byte stream cut into any receives: it gives
// the same lines, the same buffered rest and the same limit verdict (thrown
// after the same lines) as when the stream arrives in one receive, and both
// agree with the line rule written out plainly below. The limit is mostly
// small, so that the fuzzer reaches it with short inputs.
//
//   byte 0      the line limit: 255 is the relay's own (16384), else byte % 64
//   the rest    chunk sizes and stream, as in Chunks.h

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Chunks.h"
#include "net/LineInput.h"
#include "net/SocketError.h"
#include "protocol/Protocol.h"

namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool overlong = false;   // MaxLineLengthExceeded was thrown
  std::size_t buffered = 0;  // the unterminated rest, when not overlong

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The rule itself: a line ends at LF; the LF and one CR right before it go;
// more than `limit` bytes before an LF, or waiting with none, is too long.
Outcome byTheRule(std::string_view stream, std::size_t limit) {
  Outcome outcome;
  for (;;) {
    const std::size_t lf = stream.find('\n');
    const std::size_t length = lf == std::string_view::npos ? stream.size() : lf;
    if (length > limit) {
      outcome.overlong = true;
      return outcome;
    }
    if (lf == std::string_view::npos) {
      outcome.buffered = stream.size();
      return outcome;
    }
    std::string_view line = stream.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    outcome.lines.emplace_back(line);
    stream.remove_prefix(lf + 1);
  }
}

// Takes every complete line, as the relay does after each receive: the
// first one copied, the rest as views (copied here at once). False once the
// limit was broken.
bool drain(net::LineInput& input, Outcome& outcome) {
  try {
    bool first = true;
    for (;;) {
      std::optional<std::string> line;
      if (first) {
        line = input.takeLine();
      } else if (auto view = input.takeLineView()) {
        line = std::string(*view);
      }
      if (!line) break;
      outcome.lines.push_back(std::move(*line));
      first = false;
    }
  } catch (const net::MaxLineLengthExceeded&) {
    outcome.overlong = true;
    return false;
  }
  input.releaseIfEmpty();
  return true;
}

Outcome inReceives(const fuzz::Chunked& input, std::size_t limit) {
  net::LineInput lineInput(limit);
  Outcome outcome;
  fuzz::forEachChunk(input, [&](std::string_view chunk) {
    lineInput.append(chunk);
    return drain(lineInput, outcome);
  });
  if (!outcome.overlong) outcome.buffered = lineInput.size();
  return outcome;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "line reader: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] == 0xff ? protocol::kMaxLineLength : data[0] % 64;
  const fuzz::Chunked cut = fuzz::readChunked(data + 1, size - 1);
  const fuzz::Chunked whole{{}, cut.stream};

  const Outcome rule = byTheRule(cut.stream, limit);
  const Outcome oneReceive = inReceives(whole, limit);
  const Outcome manyReceives = inReceives(cut, limit);
  if (oneReceive != rule) fail("one receive does not follow the line rule");
  if (manyReceives != oneReceive) fail("cut into receives, the stream gives other lines or another verdict");
  return 0;
}
