// Compiled with -fsyntax-only by check-lock-order.sh, once per case: each
// case but "RespectsTheOrder" takes two of the relay's locks the wrong way
// round (or touches what a lock or a part guards without it), and clang's
// thread-safety analysis has to refuse it. The order itself, as the
// headers' attributes write it, one folder each:
//
//   net:    live set -> an outbox -> the flusher's laggards -> its registry
//   server: broadcaster's queue -> writer pool; the members' lock alone
//
// No lock of server/ is held with one of net/ (a round holds none: the
// broadcaster is a part, net::Role, that guards the round's chunks).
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
  server::MemberList& members;
  server::Broadcaster& broadcaster;
  server::WriterPool& writers;
  net::TcpServer::Core& core;
  net::Outbox& outbox;
  net::Flusher& flusher;
};

#if defined(RespectsTheOrder)
// Every chain, each lock taken after the ones it comes after.
void probe(Locks& l) {
  {
    MutexLock queue(l.broadcaster.queueMutex_);
    l.broadcaster.orderedBelow_ = 0;
    MutexLock writers(l.writers.mutex);
  }
  {
    MutexLock members(l.members.mutex_);
    l.members.departed_.clear();
  }
  {
    l.broadcaster.role_.take();
    l.broadcaster.round_.clear();
    l.broadcaster.role_.give();
  }
  MutexLock live(l.core.liveMutex);
  MutexLock outbox(l.outbox.mutex);
  MutexLock laggards(l.flusher.laggardsMutex_);
  MutexLock registry(l.flusher.registryMutex_);
}
#endif

// Each case: the lock that comes later first, then the earlier one.
#define BREAK(name, later, earlier) \
  void probe(Locks& l) {            \
    MutexLock second(later);        \
    MutexLock first(earlier);       \
  }

#if defined(QueueBeforeWriters)
BREAK(QueueBeforeWriters, l.writers.mutex, l.broadcaster.queueMutex_)
#elif defined(LiveBeforeOutbox)
BREAK(LiveBeforeOutbox, l.outbox.mutex, l.core.liveMutex)
#elif defined(OutboxBeforeLaggards)
BREAK(OutboxBeforeLaggards, l.flusher.laggardsMutex_, l.outbox.mutex)
#elif defined(LaggardsBeforeRegistry)
BREAK(LaggardsBeforeRegistry, l.flusher.registryMutex_, l.flusher.laggardsMutex_)
#elif defined(OutboxBeforeRegistry)
BREAK(OutboxBeforeRegistry, l.flusher.registryMutex_, l.outbox.mutex)
#elif defined(LiveBeforeRegistry)
BREAK(LiveBeforeRegistry, l.flusher.registryMutex_, l.core.liveMutex)
#elif defined(QueueGuardsTheOrderMarks)
void probe(Locks& l) { l.broadcaster.orderedBelow_ = 0; }
#elif defined(QueueGuardsTheLead)
void probe(Locks& l) { l.broadcaster.lead_ = 0; }
#elif defined(OutboxGuardsWhatItHolds)
void probe(Locks& l) { l.outbox.heldBytes_ = 0; }
#elif defined(MembersGuardTheList)
void probe(Locks& l) { l.members.departed_.clear(); }
#elif defined(TheBroadcasterGuardsTheRound)
void probe(Locks& l) { l.broadcaster.round_.clear(); }
#elif defined(OnlyTheBroadcasterOffersARound)
void probe(Locks& l) { l.broadcaster.offerToAll({}); }
#endif
