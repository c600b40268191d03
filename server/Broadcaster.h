#pragma once

// Sends batches of relayed lines to every listed connection, one batch after
// another, so that every client sees the same order.
//
// A thread that finds another one broadcasting leaves its batch in a queue
// and waits until it has gone out (so it never has more than one batch
// queued, and nothing queues without bound). The broadcasting thread, while
// it holds the connection list, writes every batch queued meanwhile, joined
// in queue order into one send per connection. After a few such rounds it
// hands the rest of the queue to the oldest waiting thread and lets the list
// go, so that accepting and leaving connections are not starved.
//
// Locks: the connection list (the server's), then queueMutex_. A thread that
// queues takes queueMutex_ alone and lets it go before it locks the list.
// The attributes below say the same, for clang's analysis.

#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/TcpServer.h"
#include "server/WriterPool.h"

namespace server {

class Broadcaster {
 public:
  static constexpr int kRoundsPerHold = 8;
  // One thread writes a broadcast alone while it is small: fewer than this
  // many connections and fewer than kParallelBytes to copy in all. Beyond
  // either, the sends (each a copy and a wake-up of the receiver) are spread
  // over the writer threads.
  static constexpr std::size_t kParallelFrom = 64;
  static constexpr std::size_t kParallelBytes = 64 * 1024;

  Broadcaster(net::TcpServer& server, std::size_t writers);

  // Returns once `wire` (whole lines with their terminators) has been
  // written, or has failed, to every connection listed at that moment.
  void send(std::string_view wire);

 private:
  // One thread's lines, on its stack while it waits. Its two marks are
  // guarded by queueMutex_ (which the analysis cannot name from here).
  struct Batch {
    std::string_view wire;
    bool sent = false;  // written to every connection
    bool lead = false;  // this thread broadcasts next
  };

  void broadcastQueued() EXCLUDES(list_.mutex, queueMutex_);
  // The batches' lines in queue order, as one send.
  static std::string join(const std::vector<Batch*>& batches);
  std::vector<Batch*> takeQueue() REQUIRES(list_.mutex) EXCLUDES(queueMutex_);
  void handOver() REQUIRES(list_.mutex) EXCLUDES(queueMutex_);
  void markSent(const std::vector<Batch*>& batches) REQUIRES(list_.mutex) EXCLUDES(queueMutex_);
  void writeToAll(const std::vector<net::PeerThread*>& peers, std::string_view wire) REQUIRES(list_.mutex);

  net::ConnectionList& list_;  // the server's
  WriterPool writers_;
  // Guards the queue and who broadcasts; after the list's lock.
  net::Mutex queueMutex_ ACQUIRED_AFTER(list_.mutex);
  std::condition_variable queueChanged_;                  // signalled under queueMutex_
  std::vector<Batch*> queue_ GUARDED_BY(queueMutex_);     // oldest first
  bool broadcasting_ GUARDED_BY(queueMutex_) = false;
};

}  // namespace server
