#pragma once

// The input buffer of one connection and the rule that cuts it into lines:
// a line ends at the first LF; the LF and one CR right before it are dropped;
// a CR anywhere else belongs to the line. More than `maxLineLength` bytes
// before an LF, or waiting with no LF at all, breaks the limit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/Protocol.h"

namespace net {

class LineInput {
 public:
  explicit LineInput(std::size_t maxLineLength = protocol::kMaxLineLength)
      : maxLineLength_(maxLineLength) {}

  void append(std::string_view bytes);

  // The next complete line, or nothing while its LF has not arrived.
  // Throws MaxLineLengthExceeded when the limit is broken.
  std::optional<std::string> takeLine();

  // The same as a view into the buffer, with no copy: valid until the next
  // append() or clear(), so that a reader can take every buffered line
  // before it copies them anywhere.
  std::optional<std::string_view> takeLineView();

  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept { return buffer_.size() - head_; }

  // Drops everything buffered and gives the memory back.
  void clear() noexcept;

  // Gives the memory back when nothing is buffered: an idle connection
  // holds no buffer.
  void releaseIfEmpty() noexcept {
    if (empty()) clear();
  }

 private:
  std::size_t maxLineLength_;
  std::string buffer_;       // bytes before head_ are already taken
  std::size_t head_ = 0;     // start of the first untaken line
  std::size_t scanned_ = 0;  // offset up to which no LF follows head_
};

}  // namespace net
