#pragma once

// What the windows need to know of UTF-8 to step over whole characters.

namespace windows {

// The bytes after a character's first: 10xxxxxx.
constexpr bool isUtf8ContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace windows
