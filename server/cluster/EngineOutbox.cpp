#include "server/cluster/EngineOutbox.h"

#include <algorithm>

#include "protocol/Protocol.h"

namespace server::cluster {
namespace {

// The length of the first lines of `lines` that end within `most` bytes;
// when even the first is longer, that one whole.
std::size_t wholeLinesWithin(std::string_view lines, std::size_t most) {
  if (lines.size() <= most) return lines.size();
  std::size_t end = most > 0 ? lines.rfind(protocol::kLineFeed, most - 1) : std::string_view::npos;
  if (end == std::string_view::npos) end = lines.find(protocol::kLineFeed);
  return end == std::string_view::npos ? lines.size() : end + 1;
}

// A buffer that held an outage's lines gives its memory back once empty.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

bool EngineOutbox::add(std::string_view wire, std::uint64_t sender) {
  net::MutexLock lock(mutex_);
  while (!closed_ && queued() > 0 && queued() + wire.size() > limit_) lock.wait(room_);
  if (closed_) return false;
  bytes_.append(wire);
  if (!shares_.empty() && shares_.back().sender == sender)
    shares_.back().bytes += wire.size();
  else
    shares_.push_back({sender, wire.size()});
  arrived_.notify_all();
  return true;
}

std::optional<std::string> EngineOutbox::front(std::size_t most, std::chrono::milliseconds wait) {
  net::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const unsigned long wakes = wakes_;
  while (!closed_ && queued() == 0 && wakes_ == wakes)
    if (lock.waitUntil(arrived_, deadline) == std::cv_status::timeout) break;
  if (queued() == 0) return std::nullopt;
  const std::string_view lines = std::string_view(bytes_).substr(begin_);
  return std::string(lines.substr(0, wholeLinesWithin(lines, most)));
}

std::vector<EngineOutbox::Share> EngineOutbox::sendersOf(std::size_t bytes) {
  net::MutexLock lock(mutex_);
  std::vector<Share> shares;
  for (auto share = shares_.begin(); bytes > 0 && share != shares_.end(); ++share) {
    shares.push_back({share->sender, std::min(bytes, share->bytes)});
    bytes -= shares.back().bytes;
  }
  return shares;
}

void EngineOutbox::remove(std::size_t bytes) {
  net::MutexLock lock(mutex_);
  bytes = std::min(bytes, queued());
  begin_ += bytes;
  while (bytes > 0 && !shares_.empty()) {
    const std::size_t taken = std::min(bytes, shares_.front().bytes);
    shares_.front().bytes -= taken;
    bytes -= taken;
    if (shares_.front().bytes == 0) shares_.pop_front();
  }
  // Moving the rest to the start costs a copy of it; done once at least
  // half of the buffer is gone, that is at most once per byte.
  if (begin_ == bytes_.size()) {
    if (bytes_.capacity() > kKeptCapacity) bytes_ = std::string();
    bytes_.clear();
    begin_ = 0;
  } else if (begin_ >= bytes_.size() / 2) {
    bytes_.erase(0, begin_);
    begin_ = 0;
  }
  room_.notify_all();
}

void EngineOutbox::wake() {
  net::MutexLock lock(mutex_);
  ++wakes_;
  arrived_.notify_all();
}

void EngineOutbox::close() {
  net::MutexLock lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
  room_.notify_all();
}

std::size_t EngineOutbox::size() {
  net::MutexLock lock(mutex_);
  return queued();
}

std::size_t EngineOutbox::lines() {
  net::MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_), bytes_.end(),
                                             protocol::kLineFeed));
}

bool EngineOutbox::closed() {
  net::MutexLock lock(mutex_);
  return closed_;
}

}  // namespace server::cluster
