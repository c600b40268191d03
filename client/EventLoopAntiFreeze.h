#pragma once

// Keeps the window answering while the network layer waits: it runs the
// window thread's event loop in slices during a connect attempt, and the
// pending events once when a poll finds nothing. Handlers therefore run
// nested inside the waiting call.

#include <QEventLoop>

#include "net/TcpClient.h"
#include "net/ThreadSafety.h"

namespace client {

class EventLoopAntiFreeze : public net::AntiFreeze {
 public:
  bool runEventsFor(std::chrono::milliseconds slice) override;
  void runPendingEvents() override;
  void wake() noexcept override;

 private:
  // Guards what the connect worker's wake() shares with the window thread.
  net::Mutex mutex_;
  QEventLoop* running_ GUARDED_BY(mutex_) = nullptr;  // the slice's loop
  bool woken_ GUARDED_BY(mutex_) = false;             // the worker is done
};

}  // namespace client
