#pragma once

// Locks that clang's thread-safety analysis can follow. Each guarded member
// names its mutex (GUARDED_BY), each function the locks it needs or must not
// hold (REQUIRES, EXCLUDES), and each mutex the ones that must be taken
// before it (ACQUIRED_AFTER), so that a clang build with -Wthread-safety
// checks the lock order that the comments state. With another compiler the
// attributes vanish and Mutex is a plain std::mutex.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m) THREAD_ANNOTATION(guarded_by(m))
#define PT_GUARDED_BY(m) THREAD_ANNOTATION(pt_guarded_by(m))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(m) THREAD_ANNOTATION(assert_capability(m))
#define RETURN_CAPABILITY(m) THREAD_ANNOTATION(lock_returned(m))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

namespace net {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// A capability no mutex stands for: a part that one thread at a time plays
// by the program's own logic (the broadcaster, say, chosen under another
// lock). take() and give() cost nothing; they tell the analysis where the
// part begins and ends, so that what only the part may touch is checked.
class CAPABILITY("role") Role {
 public:
  void take() ACQUIRE() {}
  void give() RELEASE() {}
};

// Holds a Mutex for its scope. wait() and waitUntil() (a deadline) let a
// condition variable release and retake it; the caller tests its condition
// in a loop around the wait, in its own body, where the analysis sees the
// lock held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go for a stretch of work and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& changed, std::chrono::time_point<Clock, Duration> deadline) {
    return changed.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace net
