#pragma once

// Orders batches of relayed lines, one batch after another, and offers each
// to every member (every connection the server has told of), so that every
// client sees the same order.
//
// Members: a list of the members' outboxes that the broadcaster owns and
// copies on write. The server's listener adds what it accepted before their
// threads start, in one copy of the list; a round offers to the copy that is
// current when it starts. So a join never waits for a broadcast, nor a
// broadcast for a join, and a line sent after a connection was accepted
// always reaches it. A member that leaves is counted out at once; its entry
// stays in the copies a round may still hold (its outbox, released by its
// owner, refuses every offer) and is left out of the next copy.
//
// Combining: a thread that finds another one broadcasting leaves its batch
// in a queue and waits until it has been ordered (so it never has more than
// one batch queued, and nothing queues without bound). The broadcasting
// thread takes every batch queued meanwhile and offers them, in queue
// order, to every member: one send of several chunks per connection, which
// never waits (net/Outbox.h), spread over the writer threads when there are
// many (server/WriterPool.h). After a few such rounds it hands the rest of
// the queue to the oldest waiting thread, so that its own client's next
// lines do not wait behind everybody else's.
//
// Pacing: each batch becomes one shared chunk, and counts against its
// sender's Pace until every member has handed it to its kernel (or let it
// go). keepPace() waits while a sender has more than kUndeliveredPerSender
// so counted: a flood goes at the pace of its slowest live reader, while a
// sender of a few lines never waits for anybody. What a reader that does
// not move holds is let go when the progress rule drops it, which bounds
// the wait. A sender is a Pace: every connection thread is one (ownPace(),
// the calling thread's); a thread that delivers lines for several senders
// (a cluster relay's consumer, which relays every relay's clients) keeps a
// Pace for each of them and names it to keepPace() and send(), so that one
// slow reader holds back only the senders whose lines it holds.
//
// Locks: the queue lock and the members' lock, each held alone and only for
// moments; a round holds no lock at all (the broadcaster is a part one
// thread plays at a time, chosen under the queue lock: net::Role), and no
// lock of the server's is ever held with one of these. A Pace has no lock:
// a chunk may be let go inside an outbox's.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "net/Outbox.h"
#include "net/TcpServer.h"
#include "net/ThreadSafety.h"
#include "server/WriterPool.h"

namespace server {

// The broadcast's members: see above.
class MemberList final : public net::Members {
 public:
  using Outboxes = std::vector<std::shared_ptr<net::Outbox>>;

  void join(const std::vector<net::PeerThread*>& accepted) override EXCLUDES(mutex_);
  void leave(net::PeerThread& thread) noexcept override EXCLUDES(mutex_);

  // The members' outboxes now, in the order they joined; entries of members
  // that left since may be among them.
  std::shared_ptr<const Outboxes> current() const EXCLUDES(mutex_);
  std::size_t count() const noexcept { return count_.load(); }

 private:
  // A copy of the list without the members that left, with `accepted` after.
  std::shared_ptr<const Outboxes> rebuilt(const std::vector<net::PeerThread*>& accepted) REQUIRES(mutex_);

  // Guards the current copy and the departures; held for a copy.
  mutable net::Mutex mutex_;
  std::shared_ptr<const Outboxes> current_ GUARDED_BY(mutex_) = std::make_shared<const Outboxes>();
  // Outboxes in current_ whose members left; room for one per entry is
  // kept, so that a leave never allocates.
  std::vector<const net::Outbox*> departed_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> count_{0};
};

class Broadcaster {
 public:
  static constexpr int kRoundsPerHold = 8;
  // One thread offers a round alone while it is small: fewer than this many
  // connections and fewer than kParallelBytes to hand over in all. Beyond
  // either, the sends (each a copy and a wake-up of the receiver) are spread
  // over the writer threads: one for every kConnectionsPerWriter members or
  // kBytesPerWriter to hand over, as many as the pool has.
  static constexpr std::size_t kParallelFrom = 64;
  static constexpr std::size_t kParallelBytes = 64 * 1024;
  static constexpr std::size_t kConnectionsPerWriter = 32;
  static constexpr std::size_t kBytesPerWriter = 64 * 1024;
  // What one sender may have ordered that some member's kernel has not
  // taken yet, its next batch included, before keepPace() waits. Small, so
  // that a line sent during a flood waits behind little of it at a slow
  // reader (the chat window takes 32 KiB every 300 ms); yet a sender of
  // small batches gets far more than a progress window's worth of chat
  // lines through before it would wait for a reader that stopped (and will
  // be dropped). A flood's batches are up to a receive's 32 KiB: it may add
  // one only while at most 16 KiB of it is still on its way.
  static constexpr std::size_t kUndeliveredPerSender = 48 * 1024;

  // One sender's lines not yet handed to every member's kernel.
  class Pace {
   public:
    void add(std::size_t bytes) noexcept { undelivered_.fetch_add(bytes); }
    void release(std::size_t bytes) noexcept;
    // Until `next` more bytes fit within `limit`, or nothing is undelivered.
    void waitForRoom(std::size_t next, std::size_t limit) noexcept;

   private:
    std::atomic<std::size_t> undelivered_{0};
  };

  // `writers` helper threads; `memory` holds the chunks (a test gives one
  // that fails).
  explicit Broadcaster(std::size_t writers, std::pmr::memory_resource* memory = std::pmr::new_delete_resource());

  // What the server tells of its connections (TcpServer's `members`).
  net::Members& members() noexcept { return members_; }
  std::size_t memberCount() const noexcept { return members_.count(); }

  // The calling thread's own Pace: a connection thread's, as a sender.
  static const std::shared_ptr<Pace>& ownPace();

  // Returns once `wire` (whole lines with their terminators) has been
  // ordered for every member at that moment: handed to its socket, or
  // waiting in its outbox behind the lines before; counted against `pace`
  // until every member's kernel has it. Any thread.
  void send(std::string_view wire, const std::shared_ptr<Pace>& pace);
  void send(std::string_view wire) { send(wire, ownPace()); }

  // Waits until `next` more bytes from the sender `pace` fit beside its lines
  // that some member has not yet handed to its kernel, within
  // kUndeliveredPerSender (or until none are left). Call it before send(),
  // with the size of what is to be sent and the same pace.
  void keepPace(std::size_t next, Pace& pace) { pace.waitForRoom(next, kUndeliveredPerSender); }
  void keepPace(std::size_t next) { keepPace(next, *ownPace()); }

 private:
  // One thread's lines, on its stack while it waits to be ordered.
  struct Batch {
    std::string_view wire;
    std::shared_ptr<Pace> pace;
    std::uint64_t ticket = 0;  // its place in the order of batches
  };

  void broadcastQueued() RELEASE(role_) EXCLUDES(queueMutex_);
  void offerRound(const std::vector<Batch*>& batches) REQUIRES(role_);
  std::vector<Batch*> takeQueue() REQUIRES(role_) EXCLUDES(queueMutex_);
  void markOrdered(const std::vector<Batch*>& batches) REQUIRES(role_) EXCLUDES(queueMutex_);
  void handOver() RELEASE(role_) EXCLUDES(queueMutex_);
  void offerToAll(const MemberList::Outboxes& outboxes) REQUIRES(role_);

  MemberList members_;
  std::pmr::memory_resource* const memory_;
  net::Role role_;  // the broadcaster's part: one thread at a time
  WriterPool writers_;
  std::pmr::vector<net::Chunk> round_ GUARDED_BY(role_);  // the chunks of the round being offered

  // Guards the queue, the order's marks and who broadcasts; held alone.
  net::Mutex queueMutex_ ACQUIRED_BEFORE(WriterPool::mutex);
  std::condition_variable queueChanged_;               // signalled under queueMutex_
  std::vector<Batch*> queue_ GUARDED_BY(queueMutex_);  // oldest first
  std::uint64_t nextTicket_ GUARDED_BY(queueMutex_) = 0;
  std::uint64_t orderedBelow_ GUARDED_BY(queueMutex_) = 0;  // every batch with a smaller ticket is ordered
  std::uint64_t lead_ GUARDED_BY(queueMutex_) = UINT64_MAX;  // the ticket whose thread broadcasts next
  bool broadcasting_ GUARDED_BY(queueMutex_) = false;
};

}  // namespace server
