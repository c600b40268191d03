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

ReceiverProgress::ReceiverProgress(const WriteProgress& rule)
    : rule_(rule),
      sampleEvery_(std::max<Clock::duration>(kSlice, rule.window / 10)),
      horizon_(rule.window * kWindowsJudged) {}

bool ReceiverProgress::keptUp(int fd, std::size_t handedOver, std::size_t notHandedOver, Clock::time_point now) {
  if (!samples_.empty() && now - samples_.back().at > horizon_) samples_.clear();  // a new wait
  if (!samples_.empty() && now - samples_.back().at < sampleEvery_) return true;
  const std::size_t queued = queuedForPeer(fd);
  samples_.push_back({now, static_cast<long long>(handedOver) - static_cast<long long>(queued), queued + notHandedOver});
  // The newest sample at least a horizon old starts the stretch judged.
  while (samples_.size() > 1 && samples_[1].at <= now - horizon_) samples_.pop_front();
  const Sample& start = samples_.front();
  if (now - start.at < rule_.window) return true;  // waiting for less than a window yet
  return samples_.back().taken - start.taken >= required(start, now);
}

// minBytes for every window of the stretch, at most for kWindowsJudged.
long long ReceiverProgress::required(const Sample& start, Clock::time_point now) const {
  const auto judged = std::min(now - start.at, horizon_);
  const double windows = std::chrono::duration<double>(judged) / rule_.window;
  const auto atRate = static_cast<long long>(windows * static_cast<double>(rule_.minBytes));
  return std::min(atRate, static_cast<long long>(start.outstanding));
}

}  // namespace net
