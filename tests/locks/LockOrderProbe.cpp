// Compiled with -fsyntax-only by check-lock-order.sh, once per case: each
// case but "RespectsTheOrder" takes two of the relay's locks the wrong way
// round (or touches what a lock guards without it), and clang's
// thread-safety analysis has to refuse it. The order itself, as the
// headers' attributes write it:
//
//   connection list -> its arrivals -> broadcaster's queue -> writer pool
//   connection list -> live set -> an outbox -> the flusher's laggards -> its registry
//   an outbox -> a sender's pace
//
// The probe reaches private members (and the server's core, which lives in
// its .cpp) by making everything public: it is never built into anything.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#define private public
#include "net/TcpServer.cpp"
#include "server/Broadcaster.h"
#undef private

using net::MutexLock;

struct Locks {
  net::ConnectionList& list;
  server::Broadcaster& broadcaster;
  server::WriterPool& writers;
  net::TcpServer::Core& core;
  net::Outbox& outbox;
  net::Flusher& flusher;
  server::Broadcaster::Pace& pace;
};

#if defined(RespectsTheOrder)
// Every chain, each lock taken after the ones it comes after.
void probe(Locks& l) {
  MutexLock list(l.list.mutex);
  {
    MutexLock arrivals(l.list.arrivedMutex);
    MutexLock queue(l.broadcaster.queueMutex_);
    l.broadcaster.orderedBelow_ = 0;
    MutexLock writers(l.writers.mutex);
  }
  MutexLock live(l.core.liveMutex);
  MutexLock outbox(l.outbox.mutex);
  {
    MutexLock laggards(l.flusher.laggardsMutex_);
    MutexLock registry(l.flusher.registryMutex_);
  }
  MutexLock pace(l.pace.mutex_);
}
#endif

// Each case: the lock that comes later first, then the earlier one.
#define BREAK(name, later, earlier) \
  void probe(Locks& l) {            \
    MutexLock second(later);        \
    MutexLock first(earlier);       \
  }

#if defined(ListBeforeArrivals)
BREAK(ListBeforeArrivals, l.list.arrivedMutex, l.list.mutex)
#elif defined(ListBeforeQueue)
BREAK(ListBeforeQueue, l.broadcaster.queueMutex_, l.list.mutex)
#elif defined(ArrivalsBeforeQueue)
BREAK(ArrivalsBeforeQueue, l.broadcaster.queueMutex_, l.list.arrivedMutex)
#elif defined(QueueBeforeWriters)
BREAK(QueueBeforeWriters, l.writers.mutex, l.broadcaster.queueMutex_)
#elif defined(ArrivalsBeforeWriters)
BREAK(ArrivalsBeforeWriters, l.writers.mutex, l.list.arrivedMutex)
#elif defined(ListBeforeWriters)
BREAK(ListBeforeWriters, l.writers.mutex, l.list.mutex)
#elif defined(ListBeforeLive)
BREAK(ListBeforeLive, l.core.liveMutex, l.list.mutex)
#elif defined(ListBeforeOutbox)
BREAK(ListBeforeOutbox, l.outbox.mutex, l.list.mutex)
#elif defined(LiveBeforeOutbox)
BREAK(LiveBeforeOutbox, l.outbox.mutex, l.core.liveMutex)
#elif defined(OutboxBeforeLaggards)
BREAK(OutboxBeforeLaggards, l.flusher.laggardsMutex_, l.outbox.mutex)
#elif defined(LaggardsBeforeRegistry)
BREAK(LaggardsBeforeRegistry, l.flusher.registryMutex_, l.flusher.laggardsMutex_)
#elif defined(OutboxBeforeRegistry)
BREAK(OutboxBeforeRegistry, l.flusher.registryMutex_, l.outbox.mutex)
#elif defined(OutboxBeforePace)
BREAK(OutboxBeforePace, l.pace.mutex_, l.outbox.mutex)
#elif defined(ListBeforePace)
BREAK(ListBeforePace, l.pace.mutex_, l.list.mutex)
#elif defined(QueueGuardsTheOrderMarks)
void probe(Locks& l) { l.broadcaster.orderedBelow_ = 0; }
#elif defined(QueueGuardsTheLead)
void probe(Locks& l) { l.broadcaster.lead_ = 0; }
#elif defined(ListGuardsTheRound)
void probe(Locks& l) { l.broadcaster.round_.clear(); }
#elif defined(OutboxGuardsWhatItHolds)
void probe(Locks& l) { l.outbox.heldBytes_ = 0; }
#elif defined(ArrivalsGuardTheArrivals)
void probe(Locks& l) {
  MutexLock list(l.list.mutex);
  l.list.arrived_.clear();
}
#endif
