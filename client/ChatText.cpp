#include "client/ChatText.h"

#include "protocol/Protocol.h"
#include "text/Utf8.h"

namespace client {
namespace {

using text::isUtf8ContinuationByte;

constexpr std::string_view kPlaceholder = "%s";

// The UTF-8 forms of the two Unicode separators; a CR or LF is one byte.
constexpr std::string_view kLineSeparator = "\u2028";
constexpr std::string_view kParagraphSeparator = "\u2029";

// How many bytes the character that starts with `lead` has; 1 for bytes
// that cannot start a longer character.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Where an unfinished character at the end of `bytes` begins, or its size
// when the bytes end on a boundary.
std::size_t incompleteTailStart(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if (isUtf8ContinuationByte(byte)) continue;
    return sequenceLength(byte) > back ? size - back : size;
  }
  return size;
}

}  // namespace

std::string chatLine(std::string_view userName, std::string_view message) {
  const std::string_view format = kLineFormat;
  const std::size_t first = format.find(kPlaceholder);
  const std::size_t second = format.find(kPlaceholder, first + kPlaceholder.size());
  std::string line;
  line.reserve(format.size() + userName.size() + message.size());
  line.append(format.substr(0, first)).append(userName);
  line.append(format.substr(first + kPlaceholder.size(), second - first - kPlaceholder.size()));
  line.append(message).append(format.substr(second + kPlaceholder.size()));
  return line;
}

std::string withBreaksAsSpaces(std::string_view text) {
  std::string line(text);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == protocol::kLineFeed || line[i] == protocol::kCarriageReturn) {
      line[i] = ' ';
    } else if (const std::string_view rest = std::string_view(line).substr(i);
               rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      line.replace(i, kLineSeparator.size(), 1, ' ');
    }
  }
  return line;
}

std::string Utf8Tail::complete(std::string_view chunk) {
  std::string bytes = std::move(held_);
  bytes.append(chunk);
  const std::size_t cut = incompleteTailStart(bytes);
  held_.assign(bytes, cut);
  bytes.resize(cut);
  return bytes;
}

}  // namespace client
