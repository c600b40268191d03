#pragma once

// A small fixed set of threads that help one broadcast write to many
// connections at once: each loopback send costs microseconds, so one thread
// writing to a thousand clients in a row makes the last one wait for all.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "net/TcpServer.h"
#include "net/ThreadSafety.h"

namespace server {

class WriterPool {
 public:
  // `writers` helper threads; the caller of run() works as one more, and
  // holds `callersLock` (the connection list's) for the whole run.
  WriterPool(std::size_t writers, net::Mutex& callersLock);
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Slices run() can spread over: the helpers and the caller.
  std::size_t width() const noexcept { return helpers_.size() + 1; }

  // Calls work(i) for every i below `slices` (at most width()), slice 0 on
  // the calling thread, and returns when all have finished. One run at a
  // time: the relay calls it only while it holds its connection list.
  void run(std::size_t slices, const std::function<void(std::size_t)>& work) REQUIRES(callersLock_)
      EXCLUDES(mutex);

  // Tells the analysis that the caller holds the lock given at construction,
  // which it knows by another name (the broadcaster's list).
  void callerHoldsItsLock() const ASSERT_CAPABILITY(callersLock_) {}

  // Guards the run's state below. Lock order: taken while the caller holds
  // the server's connection list (after it and its arrivals); never
  // together with the broadcaster's queue lock (that one comes first).
  net::Mutex mutex ACQUIRED_AFTER(callersLock_, net::ConnectionList::arrivedMutex);

 private:
  void serve(std::size_t slice) EXCLUDES(mutex);

  net::Mutex& callersLock_;
  std::condition_variable started_;   // a new run, or the end
  std::condition_variable finished_;  // a helper finished its slice
  const std::function<void(std::size_t)>* work_ GUARDED_BY(mutex) = nullptr;
  std::size_t slices_ GUARDED_BY(mutex) = 0;
  std::size_t pending_ GUARDED_BY(mutex) = 0;
  unsigned long generation_ GUARDED_BY(mutex) = 0;
  bool ending_ GUARDED_BY(mutex) = false;

  std::vector<std::thread> helpers_;
};

// Helpers worth having on this machine: a few, never more than the cores
// beside the broadcasting thread.
std::size_t defaultWriterCount();

}  // namespace server
