/*
 * Copies the text in one pass, skipping each run of CR and LF as a whole.
 */
#include "text/OneLine.h"

namespace text {
namespace {

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string oneLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    if (!isLineBreak(text[i])) {
      line += text[i++];
      continue;
    }
    while (i < text.size() && isLineBreak(text[i])) ++i;
    // "A\r\n\nB" gives "A: B"; a run at the start still leaves ": ".
    if (i < text.size()) line += ": ";
  }
  return line;
}

}  // namespace text
