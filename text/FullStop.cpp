/*
 * Finds the first byte of the message's last character and compares it with the dot.
 */
#include "text/FullStop.h"

#include "text/Utf8.h"

namespace text {

using text::isUtf8ContinuationByte;

std::string withFullStop(std::string_view message) {
  std::string text(message);
  if (text.empty()) return text;
  std::size_t last = text.size() - 1;
  while (last > 0 && isUtf8ContinuationByte(static_cast<unsigned char>(text[last]))) --last;
  // Compared unsigned, since a signed char would make the lead byte of 속 negative and lose its
  // dot.
  if (static_cast<unsigned char>(text[last]) > static_cast<unsigned char>('.')) text += '.';
  return text;
}

}  // namespace text
