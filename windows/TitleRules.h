#pragma once

// The text rules of the error report, kept apart from any window so that
// they can be checked on their own. Text is UTF-8 bytes.

#include <string>
#include <string_view>

namespace windows {

// The application title: the executable's file name without its folder and
// without everything from its first "." on, every character after the first
// lowered ("/usr/bin/CLIENT.EXE" gives "Client"). Only ASCII letters change
// case; other characters are kept as they are.
std::string applicationTitle(std::string_view programPath);

// The message as the report shows it: "." appended when the message is not
// empty and the first byte of its last character is greater than that of
// "." ("Not Connected" gains one, "Connection Closed Gracefully." not).
std::string withFullStop(std::string_view message);

}  // namespace windows
