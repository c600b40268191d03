#pragma once

// A fixed set of threads that help one broadcast write to many connections
// at once: each loopback send costs microseconds (most of it the kernel's
// delivery to the receiver and its wake-up), so one thread writing to ten
// thousand clients in a row makes the last one wait for all.
//
// A run splits its connections into small ranges that the caller and the
// helpers take in turn, each the next one left, until none is: a helper that
// wakes late, or a send that costs more, makes no thread wait for another.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "net/ThreadSafety.h"

namespace server {

class WriterPool {
 public:
  // `writers` helper threads; the caller of run() works as one more, and
  // plays `callers` (the broadcaster's part) for the whole run.
  WriterPool(std::size_t writers, net::Role& callers);
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Threads run() can spread over: the helpers and the caller.
  std::size_t width() const noexcept { return helpers_.size() + 1; }

  // Calls work(begin, end) for ranges that cover [0, count) once, each at
  // most `grain` long, on the calling thread and on up to `helpers` of the
  // pool's threads, and returns when all are done. One run at a time: the
  // relay calls it only as the broadcaster.
  void run(std::size_t count, std::size_t grain, std::size_t helpers,
           const std::function<void(std::size_t, std::size_t)>& work) REQUIRES(callers_) EXCLUDES(mutex);

  // Tells the analysis that the caller plays the part given at
  // construction, which it knows by another name (the broadcaster's).
  void callerPlaysItsPart() const ASSERT_CAPABILITY(callers_) {}

  // Guards the run's state below; held alone, for moments.
  net::Mutex mutex;

 private:
  void serve() EXCLUDES(mutex);
  // Takes ranges of the current run until none is left.
  void workRanges(const std::function<void(std::size_t, std::size_t)>& work, std::size_t count, std::size_t grain);

  net::Role& callers_;
  std::condition_variable started_;   // a new run, or the end
  std::condition_variable finished_;  // the last helper of a run finished
  const std::function<void(std::size_t, std::size_t)>* work_ GUARDED_BY(mutex) = nullptr;
  std::size_t count_ GUARDED_BY(mutex) = 0;
  std::size_t grain_ GUARDED_BY(mutex) = 1;
  std::size_t wanted_ GUARDED_BY(mutex) = 0;  // helpers the run may still take
  std::size_t active_ GUARDED_BY(mutex) = 0;  // helpers working on it
  bool open_ GUARDED_BY(mutex) = false;       // a run is on and helpers may join it
  unsigned long generation_ GUARDED_BY(mutex) = 0;
  bool ending_ GUARDED_BY(mutex) = false;
  std::atomic<std::size_t> next_{0};  // the start of the next range not yet taken

  std::vector<std::thread> helpers_;
};

// Helpers worth having on this machine: one fewer than the cores this
// process may use (the broadcasting thread is the last), at least one.
std::size_t defaultWriterCount();

}  // namespace server
