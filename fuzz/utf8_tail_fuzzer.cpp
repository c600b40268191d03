// The chat window's receive path against any bytes cut into any polls.
//
// Each poll, the window hands what arrived to Utf8Tail::complete and, when
// that gives anything, appends it as text (QString::fromUtf8) followed by
// CR LF. The CR LF marks where a poll ended, so it depends on the cuts by
// design; everything else must not. Checked here, for the pieces of one
// stream:
//   - the text the window appends, without the CR LF after each piece, is
//     the text of the same bytes arriving in one poll;
//   - no byte is lost, doubled or moved: the pieces and the tail still held
//     back are the stream, and the tail held at the end is the one held
//     when it arrives whole (at most 3 bytes);
//   - a stream that ends in an ASCII byte (every relayed line ends in LF)
//     leaves nothing held back.
//
// Input layout: chunk sizes and stream as in Chunks.h. An empty chunk is a
// poll that found nothing, which the window does not pass on.

#include <QString>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "client/ChatText.h"
#include "fuzz/Chunks.h"

namespace {

struct Shown {
  QString text;       // what the window appended, without its CR LFs
  std::string bytes;  // the bytes behind that text
  std::size_t held = 0;
};

QString asText(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

Shown poll(const fuzz::Chunked& input) {
  client::Utf8Tail tail;
  Shown shown;
  fuzz::forEachChunk(input, [&](std::string_view chunk) {
    if (chunk.empty()) return true;
    const std::string piece = tail.complete(chunk);
    if (!piece.empty()) {
      shown.text += asText(piece);
      shown.bytes += piece;
    }
    return true;
  });
  shown.held = tail.heldBytes();
  return shown;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "window receive path: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Chunked cut = fuzz::readChunked(data, size);
  const std::string_view stream = cut.stream;
  const Shown whole = poll({{}, stream});
  const Shown pieces = poll(cut);

  if (whole.bytes.size() + whole.held != stream.size() || !stream.starts_with(whole.bytes))
    fail("in one poll, bytes are lost or changed");
  if (pieces.bytes != whole.bytes || pieces.held != whole.held) fail("cut into polls, other bytes are shown");
  if (pieces.text != whole.text) fail("cut into polls, the log shows other text");
  if (whole.held > 3) fail("more than one unfinished character held back");
  if (!stream.empty() && static_cast<unsigned char>(stream.back()) < 0x80 && whole.held != 0)
    fail("a stream ending in ASCII leaves bytes held back");
  return 0;
}
