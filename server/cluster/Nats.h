#pragma once

// The engine's C client library (libnats), held the C++ way: each object
// it makes is owned by a unique_ptr that destroys it, and each failure
// becomes one line of text.

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/ThreadSafety.h"

namespace server::cluster::nats {

template <class T, void (*Destroy)(T*)>
struct Destroyer {
  void operator()(T* object) const noexcept { Destroy(object); }
};

using Options = std::unique_ptr<natsOptions, Destroyer<natsOptions, natsOptions_Destroy>>;
using Connection = std::unique_ptr<natsConnection, Destroyer<natsConnection, natsConnection_Destroy>>;
using Context = std::unique_ptr<jsCtx, Destroyer<jsCtx, jsCtx_Destroy>>;
using Subscription = std::unique_ptr<natsSubscription, Destroyer<natsSubscription, natsSubscription_Destroy>>;
using Message = std::unique_ptr<natsMsg, Destroyer<natsMsg, natsMsg_Destroy>>;
using StreamInfo = std::unique_ptr<jsStreamInfo, Destroyer<jsStreamInfo, jsStreamInfo_Destroy>>;
using PubAck = std::unique_ptr<jsPubAck, Destroyer<jsPubAck, jsPubAck_Destroy>>;
using MetaData = std::unique_ptr<jsMsgMetaData, Destroyer<jsMsgMetaData, jsMsgMetaData_Destroy>>;

// What a call that returned `status` says went wrong: the library's own
// text for this thread's last error when it has one (without the place in
// the library's source it starts with, "(conn.c:2088): "), else the
// status's.
inline std::string errorText(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* raw = nats_GetLastError(&last);
  std::string text = last == status && raw ? raw : "";
  if (text.starts_with('(')) {
    const std::size_t end = text.find("): ");
    if (end != std::string::npos) text.erase(0, end + 3);
  }
  return text.empty() ? natsStatus_GetText(status) : text;
}

// The library's last call into an object of ours (a connection's "closed"
// callback, a subscription's "complete" one): raised once, on its thread;
// waited for, a while, by the thread that would free the object, which
// must stay while the library may still call it. Its lock is held for
// moments, alone.
class LastCall {
 public:
  void raise() EXCLUDES(mutex_) {
    net::MutexLock lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // True once raised, within `limit`.
  bool waitFor(std::chrono::milliseconds limit) EXCLUDES(mutex_) {
    net::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!raised_)
      if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
    return raised_;
  }

 private:
  net::Mutex mutex_;
  std::condition_variable changed_;
  bool raised_ GUARDED_BY(mutex_) = false;
};

// A call that cannot fail but for want of memory.
inline void require(natsStatus status) {
  if (status != NATS_OK) throw std::runtime_error(errorText(status));
}

}  // namespace server::cluster::nats
