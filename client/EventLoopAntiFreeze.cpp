#include "client/EventLoopAntiFreeze.h"

#include <QCoreApplication>
#include <QTimer>

namespace client {
namespace {

// The exit code with which a slice's own loop ends (its time is up, or the
// worker woke it). Any other code means the application is quitting, which
// ends every loop of the thread.
constexpr int kSliceEnded = 1;

}  // namespace

bool EventLoopAntiFreeze::runEventsFor(std::chrono::milliseconds slice) {
  QEventLoop loop;
  {
    std::lock_guard lock(mutex_);
    if (woken_) {
      woken_ = false;
      return true;
    }
    running_ = &loop;
  }
  QTimer::singleShot(slice, &loop, [&loop] { loop.exit(kSliceEnded); });
  const int exitCode = loop.exec();
  std::lock_guard lock(mutex_);
  running_ = nullptr;
  woken_ = false;
  return exitCode == kSliceEnded;
}

void EventLoopAntiFreeze::runPendingEvents() { QCoreApplication::processEvents(); }

// From the worker thread: a queued call runs on the window thread, and is
// dropped by Qt if the loop is gone by then.
void EventLoopAntiFreeze::wake() noexcept {
  std::lock_guard lock(mutex_);
  if (!running_) {
    woken_ = true;
    return;
  }
  QEventLoop* loop = running_;
  QMetaObject::invokeMethod(loop, [loop] { loop->exit(kSliceEnded); }, Qt::QueuedConnection);
}

}  // namespace client
