#include "server/cluster/Witness.h"

#include <algorithm>
#include <random>

namespace server::cluster {
namespace {

// 64 bits from the system's source of randomness, as 16 hex digits: a
// token that no reader of the stream can foresee.
std::string randomToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string token;
  for (int half = 0; half < 2; ++half) {
    std::uint32_t bits = random();
    for (int i = 0; i < 8; ++i, bits >>= 4) token.push_back(kHex[bits & 0xf]);
  }
  return token;
}

}  // namespace

Witness::Witness(std::uint64_t after) : prefix_(randomToken() + "."), lastDelivered_(after) {}

std::string Witness::idFor(std::uint64_t number) {
  std::string id = prefix_ + std::to_string(number) + "." + randomToken();
  net::MutexLock lock(mutex_);
  issued_.push_back({number, id});
  return id;
}

void Witness::acknowledged(std::uint64_t number) {
  net::MutexLock lock(mutex_);
  acknowledged_ = std::max(acknowledged_, number);
}

void Witness::wake() {
  net::MutexLock lock(mutex_);
  changed_.notify_all();
}

// Own ids come back in the order they were issued, but some never do (a
// message that left the stream before the consumer could fetch it): every
// id older than the one found goes with it.
void Witness::delivered(std::uint64_t sequence, std::string_view id) {
  net::MutexLock lock(mutex_);
  if (!issued_.empty() && id.starts_with(prefix_)) {
    const auto own = std::find_if(issued_.begin(), issued_.end(), [&](const Issued& i) { return i.id == id; });
    if (own != issued_.end()) {
      ownDelivered_.store(std::max(ownDelivered_.load(), own->number));
      issued_.erase(issued_.begin(), own + 1);
    }
  }
  if (!id.empty()) mark_ = {sequence, std::string(id)};
  lastDelivered_.store(sequence);
  changed_.notify_all();
}

Witness::Mark Witness::lastMark() const {
  net::MutexLock lock(mutex_);
  return mark_;
}

void Witness::restarted(std::uint64_t sequence) {
  net::MutexLock lock(mutex_);
  mark_ = {};
  ownDelivered_.store(std::max(ownDelivered_.load(), acknowledged_));
  while (!issued_.empty() && issued_.front().number <= acknowledged_) issued_.pop_front();
  lastDelivered_.store(sequence);
  changed_.notify_all();
}

}  // namespace server::cluster
