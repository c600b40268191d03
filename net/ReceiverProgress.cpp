#include "net/ReceiverProgress.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace net {

std::size_t queuedForPeer(int fd) noexcept {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool ReceiverProgress::keptUp(int fd, std::size_t handedOver, std::size_t notHandedOver, Clock::time_point now) {
  if (!samples_.empty() && now - samples_.back().at < kSlice) return true;
  const std::size_t queued = queuedForPeer(fd);
  samples_.push_back({now, static_cast<long long>(handedOver) - static_cast<long long>(queued), queued + notHandedOver});
  // The newest sample at least one window old starts the window judged.
  while (samples_.size() > 1 && samples_[1].at <= now - rule_.window) samples_.pop_front();
  const Sample& start = samples_.front();
  if (now - start.at < rule_.window) return true;  // waiting for less than a window yet
  const long long required = static_cast<long long>(std::min(rule_.minBytes, start.outstanding));
  return samples_.back().taken - start.taken >= required;
}

}  // namespace net
