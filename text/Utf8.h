#pragma once

// What the programs need to know of UTF-8 to step over whole characters:
// the title and full-stop rules beside it and the chat window's text rules
// all count characters, not bytes. Plain C++, so that every folder
// may include it.

namespace text {

// The bytes after a character's first: 10xxxxxx.
constexpr bool isUtf8ContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace text
