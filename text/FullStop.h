#pragma once

// How a report box ends its message: plain text work, with no window. Text
// is UTF-8 bytes.

#include <string>
#include <string_view>

namespace text {

// The message as the report shows it: "." appended when the message is not
// empty and the first byte of its last character is greater than that of
// "." ("Not Connected" gains one, "Connection Closed Gracefully." not).
std::string withFullStop(std::string_view message);

}  // namespace text
