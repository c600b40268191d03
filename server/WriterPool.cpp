#include "server/WriterPool.h"

#include <sched.h>

#include <algorithm>

namespace server {

namespace {

// The cores this process may run on (a pinned or limited process has fewer
// than the machine).
std::size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t defaultWriterCount() { return std::clamp<std::size_t>(usableCores() - 1, 1, 3); }

WriterPool::WriterPool(std::size_t writers, net::Mutex& callersLock) : callersLock_(callersLock) {
  for (std::size_t i = 0; i < writers; ++i) helpers_.emplace_back([this, i] { serve(i + 1); });
}

WriterPool::~WriterPool() {
  {
    net::MutexLock lock(mutex);
    ending_ = true;
  }
  started_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

// Slice i of a run goes to the helper with that number, slice 0 to the
// caller. A new generation tells the helpers a run has started; a helper
// whose number is beyond this run's slices sits it out, so a run may use
// fewer threads than the pool has. The caller works its own slice, then
// waits until the helpers' count of pending slices is zero, which is also
// what keeps `work` (which lives on the caller's stack) valid for them.
void WriterPool::run(std::size_t slices, const std::function<void(std::size_t)>& work) {
  slices = std::min(slices, width());
  if (slices > 1) {
    net::MutexLock lock(mutex);
    work_ = &work;
    slices_ = slices;
    pending_ = slices - 1;
    ++generation_;
  }
  if (slices > 1) started_.notify_all();
  if (slices > 0) work(0);
  if (slices > 1) {
    net::MutexLock lock(mutex);
    while (pending_ != 0) lock.wait(finished_);
    work_ = nullptr;
  }
}

void WriterPool::serve(std::size_t slice) {
  unsigned long seen = 0;
  net::MutexLock lock(mutex);
  for (;;) {
    while (!ending_ && generation_ == seen) lock.wait(started_);
    if (ending_) return;
    seen = generation_;
    if (slice >= slices_) continue;
    const auto* work = work_;
    lock.unlock();
    (*work)(slice);
    lock.lock();
    if (--pending_ == 0) finished_.notify_one();
  }
}

}  // namespace server
