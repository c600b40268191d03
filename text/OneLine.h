#pragma once

// How a report or an error text goes to stderr, from a window program or
// the relay's service alike. Text is UTF-8 bytes.

#include <string>
#include <string_view>

namespace text {

// The text as one line, for stderr and the journal, where a line break would
// split it into two records: each run of line breaks (the CR LF of
// "Socket Error # %d\r\n%s") becomes ": ", and one at the end goes. A box
// keeps the lines.
std::string oneLine(std::string_view text);

}  // namespace text
