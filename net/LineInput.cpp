/*
 * Cuts a connection's bytes into lines within one buffer: taking a line only moves head_ past it,
 * and the next append erases what was taken.
 */
#include "net/LineInput.h"

#include "net/SocketError.h"

namespace net {

void LineInput::append(std::string_view bytes) {
  if (head_ > 0) {  // taken lines go before new bytes come in
    buffer_.erase(0, head_);
    scanned_ -= head_;
    head_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineInput::takeLine() {
  if (auto line = takeLineView()) return std::string(*line);
  return std::nullopt;
}

std::optional<std::string_view> LineInput::takeLineView() {
  const std::size_t lf = buffer_.find(protocol::kLineFeed, scanned_);
  if (lf == std::string::npos) {
    // The next search starts here, so a line arriving in many pieces is not searched from its
    // start each time.
    scanned_ = buffer_.size();
    if (size() > maxLineLength_) throw MaxLineLengthExceeded();
    return std::nullopt;
  }
  // Counted before the CR is dropped, so that CR uses up one byte of the limit.
  if (lf - head_ > maxLineLength_) throw MaxLineLengthExceeded();
  std::size_t end = lf;
  if (end > head_ && buffer_[end - 1] == protocol::kCarriageReturn) --end;
  const std::string_view line(buffer_.data() + head_, end - head_);
  head_ = scanned_ = lf + 1;
  return line;
}

void LineInput::clear() noexcept {
  std::string().swap(buffer_);
  head_ = scanned_ = 0;
}

}  // namespace net
