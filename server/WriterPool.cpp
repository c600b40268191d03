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

std::size_t defaultWriterCount() { return std::clamp<std::size_t>(usableCores() - 1, 1, 31); }

WriterPool::WriterPool(std::size_t writers, net::Role& callers) : callers_(callers) {
  for (std::size_t i = 0; i < writers; ++i) helpers_.emplace_back([this] { serve(); });
}

WriterPool::~WriterPool() {
  {
    net::MutexLock lock(mutex);
    ending_ = true;
  }
  started_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

// The caller opens the run for `helpers` helpers and wakes as many, then
// takes ranges itself from the first. Once none is left it closes the run,
// so that a helper that wakes only now does not join it, and waits for the
// helpers that did to finish theirs: `work` lives on the caller's stack.
void WriterPool::run(std::size_t count, std::size_t grain, std::size_t helpers,
                     const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  helpers = std::min({helpers, helpers_.size(), (count - 1) / grain});
  if (helpers == 0) {
    work(0, count);
    return;
  }
  {
    net::MutexLock lock(mutex);
    work_ = &work;
    count_ = count;
    grain_ = grain;
    next_.store(0, std::memory_order_relaxed);
    wanted_ = helpers;
    open_ = true;
    ++generation_;
  }
  if (helpers == helpers_.size()) {
    started_.notify_all();
  } else {
    for (std::size_t i = 0; i < helpers; ++i) started_.notify_one();
  }
  workRanges(work, count, grain);
  net::MutexLock lock(mutex);
  open_ = false;
  while (active_ != 0) lock.wait(finished_);
  work_ = nullptr;
}

void WriterPool::workRanges(const std::function<void(std::size_t, std::size_t)>& work, std::size_t count,
                            std::size_t grain) {
  for (;;) {
    const std::size_t begin = next_.fetch_add(grain, std::memory_order_relaxed);
    if (begin >= count) return;
    work(begin, std::min(count, begin + grain));
  }
}

// A helper joins each run once at most, while the run is open and wants
// more helpers; what it reads of the run it reads under the lock.
void WriterPool::serve() {
  unsigned long seen = 0;
  net::MutexLock lock(mutex);
  for (;;) {
    while (!ending_ && !(open_ && wanted_ > 0 && generation_ != seen)) lock.wait(started_);
    if (ending_) return;
    seen = generation_;
    --wanted_;
    ++active_;
    const auto* work = work_;
    const std::size_t count = count_, grain = grain_;
    lock.unlock();
    workRanges(*work, count, grain);
    lock.lock();
    if (--active_ == 0 && !open_) finished_.notify_one();
  }
}

}  // namespace server
