#pragma once

// Keeps the window answering while the network layer waits: it runs the
// window thread's event loop in slices during a connect attempt, and the
// pending events once when a poll finds nothing. Handlers therefore run
// nested inside the waiting call.

#include <QEventLoop>
#include <mutex>

#include "net/TcpClient.h"

namespace client {

class EventLoopAntiFreeze : public net::AntiFreeze {
 public:
  bool runEventsFor(std::chrono::milliseconds slice) override;
  void runPendingEvents() override;
  void wake() noexcept override;

 private:
  std::mutex mutex_;
  QEventLoop* running_ = nullptr;  // guarded by mutex_; the slice's loop
  bool woken_ = false;             // guarded by mutex_; the worker is done
};

}  // namespace client
