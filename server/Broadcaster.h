#pragma once

// Orders batches of relayed lines, one batch after another, and offers each
// to every listed connection, so that every client sees the same order.
//
// A thread that finds another one broadcasting leaves its batch in a queue
// and waits until it has been ordered (so it never has more than one batch
// queued, and nothing queues without bound). The broadcasting thread, while
// it holds the connection list, takes every batch queued meanwhile and
// offers them, in queue order, to every connection: one send of several
// chunks per connection, which never waits (net/Outbox.h). After a few such
// rounds it hands the rest of the queue to the oldest waiting thread and
// lets the list go, so that accepting and leaving connections are not
// starved.
//
// Pacing: each batch becomes one shared chunk, and counts against its
// sender until every live connection has handed it to its kernel (or let it
// go). keepPace() waits while a sender has more than kUndeliveredPerSender
// so counted: a flood goes at the pace of its slowest live reader, while a
// sender of a few lines never waits for anybody. What a reader that does not
// move holds is let go when the progress rule drops it, which bounds the wait.
// A sender is a Pace: every connection thread is one (ownPace(), the
// calling thread's); a thread that delivers the lines of several senders
// (a cluster relay's consumer, which relays every relay's clients) keeps a
// Pace for each of them and names them to keepPace() and send(), so that a
// slow reader holds back only the senders whose lines it holds, as it does
// without a cluster.
//
// Locks: the connection list (the server's), then queueMutex_, then (for a
// moment) a connection's outbox lock, then a sender's pace lock. A thread
// that queues takes queueMutex_ alone and lets it go before it locks the
// list. The attributes below say the same, for clang's analysis.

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
#include "server/WriterPool.h"

namespace server {

class Broadcaster {
 public:
  static constexpr int kRoundsPerHold = 8;
  // One thread offers a round alone while it is small: fewer than this many
  // connections and fewer than kParallelBytes to hand over in all. Beyond
  // either, the sends (each a copy and a wake-up of the receiver) are spread
  // over the writer threads.
  static constexpr std::size_t kParallelFrom = 64;
  static constexpr std::size_t kParallelBytes = 64 * 1024;
  // What one sender may have ordered that some live connection's kernel has
  // not taken yet, its next batch included, before keepPace() waits. Small,
  // so that a line sent during a flood waits behind little of it at a slow
  // reader (the chat window takes 32 KiB every 300 ms); yet a sender of
  // small batches gets far more than a progress window's worth of chat
  // lines through before it would wait for a reader that stopped (and will
  // be dropped). A flood's batches are up to a receive's 32 KiB: it may add
  // one only while at most 16 KiB of it is still on its way.
  static constexpr std::size_t kUndeliveredPerSender = 48 * 1024;

  // `memory` holds the chunks (a test gives one that fails).
  Broadcaster(net::TcpServer& server, std::size_t writers,
              std::pmr::memory_resource* memory = std::pmr::new_delete_resource());

  class Pace;
  // What part of a batch counts against which sender.
  struct Share {
    std::shared_ptr<Pace> pace;
    std::size_t bytes = 0;
  };

  // The calling thread's own Pace: a connection thread's, as a sender.
  static const std::shared_ptr<Pace>& ownPace();

  // Returns once `wire` (whole lines with their terminators) has been
  // ordered for every connection listed at that moment: handed to its
  // socket, or waiting in its outbox behind the lines before. Any thread.
  void send(std::string_view wire);
  // The same, `wire`'s bytes counted against the senders `shares` names,
  // in order (their bytes add up to its size).
  void send(std::string_view wire, std::span<const Share> shares);

  // Waits until `next` more bytes from the calling thread fit beside its
  // lines that some live connection has not yet handed to its kernel,
  // within kUndeliveredPerSender (or until none are left). Call it before
  // send(), with the size of what is to be sent.
  void keepPace(std::size_t next);
  // The same for the sender `pace`.
  static void keepPace(std::size_t next, Pace& pace);

  // One sender's lines not yet handed to every live connection's kernel.
  class Pace {
   public:
    void add(std::size_t bytes) EXCLUDES(mutex_);
    void release(std::size_t bytes) EXCLUDES(mutex_);
    // Until `next` more bytes fit within `limit`, or nothing is undelivered.
    void waitForRoom(std::size_t next, std::size_t limit) EXCLUDES(mutex_);

   private:
    // Last of the relay's locks: taken where a chunk is let go, which may be
    // inside an outbox's lock or the list's.
    net::Mutex mutex_ ACQUIRED_AFTER(net::Outbox::mutex);
    std::condition_variable released_;  // signalled under mutex_
    std::size_t undelivered_ GUARDED_BY(mutex_) = 0;
  };

 private:
  // One thread's lines, on its stack while it waits to be ordered.
  struct Batch {
    std::string_view wire;
    std::span<const Share> shares;
    std::uint64_t ticket = 0;  // its place in the order of batches
  };

  void broadcastQueued() EXCLUDES(list_.mutex, queueMutex_);
  void offerRound(net::HeldList& list, const std::vector<Batch*>& batches) REQUIRES(list_.mutex);
  std::vector<Batch*> takeQueue() REQUIRES(list_.mutex) EXCLUDES(queueMutex_);
  void markOrdered(const std::vector<Batch*>& batches) REQUIRES(list_.mutex) EXCLUDES(queueMutex_);
  void handOver() REQUIRES(list_.mutex) EXCLUDES(queueMutex_);
  void offerToAll(const std::vector<net::PeerThread*>& peers) REQUIRES(list_.mutex);

  net::ConnectionList& list_;  // the server's
  std::pmr::memory_resource* const memory_;
  WriterPool writers_;
  std::pmr::vector<net::Chunk> round_ GUARDED_BY(list_.mutex);  // the chunks of the round being offered

  // Guards the queue, the order's marks and who broadcasts; after the
  // list's lock and its arrivals.
  net::Mutex queueMutex_ ACQUIRED_AFTER(list_.mutex, net::ConnectionList::arrivedMutex)
      ACQUIRED_BEFORE(WriterPool::mutex);
  std::condition_variable queueChanged_;               // signalled under queueMutex_
  std::vector<Batch*> queue_ GUARDED_BY(queueMutex_);  // oldest first
  std::uint64_t nextTicket_ GUARDED_BY(queueMutex_) = 0;
  std::uint64_t orderedBelow_ GUARDED_BY(queueMutex_) = 0;  // every batch with a smaller ticket is ordered
  std::uint64_t lead_ GUARDED_BY(queueMutex_) = UINT64_MAX;  // the ticket whose thread broadcasts next
  bool broadcasting_ GUARDED_BY(queueMutex_) = false;
};

}  // namespace server
