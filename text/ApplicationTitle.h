#pragma once

// The title every report box of a program carries, and the name its lines
// on stderr go by: plain text work, with no window. Text is UTF-8 bytes.

#include <string>
#include <string_view>

namespace text {

// The application title: the executable's file name without its folder and
// without everything from its first "." on, every character after the first
// lowered ("/usr/bin/CLIENT.EXE" gives "Client"). Only ASCII letters change
// case; other characters are kept as they are.
std::string applicationTitle(std::string_view programPath);

}  // namespace text
