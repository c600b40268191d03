#include "client/EventLoopAntiFreeze.h"

#include <QCoreApplication>
#include <QTimer>

namespace client {
bool EventLoopAntiFreeze::runEventsFor(std::chrono::milliseconds slice) {
  QEventLoop loop;
  {
    net::MutexLock lock(mutex_);
    if (woken_) {
      woken_ = false;
      return true;
    }
    running_ = &loop;
  }
  bool sliceOver = false;
  QTimer::singleShot(slice, &loop, [&] {
    sliceOver = true;
    loop.quit();
  });
  loop.exec();
  net::MutexLock lock(mutex_);
  running_ = nullptr;
  // Ended neither by its time nor by the worker: the application is
  // quitting, which ends every event loop of the thread.
  const bool goOn = sliceOver || woken_;
  woken_ = false;
  return goOn;
}

void EventLoopAntiFreeze::runPendingEvents() { QCoreApplication::processEvents(); }

// From the worker thread: the queued call runs on the window thread, and Qt
// drops it if the loop is gone by then. Called by name, so that no functor
// object is shared between the two threads.
void EventLoopAntiFreeze::wake() noexcept {
  net::MutexLock lock(mutex_);
  woken_ = true;
  if (running_) QMetaObject::invokeMethod(running_, "quit", Qt::QueuedConnection);
}

}  // namespace client
