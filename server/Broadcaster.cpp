#include "server/Broadcaster.h"

#include <algorithm>

#include "net/SocketError.h"

namespace server {
namespace {

// A connection whose write fails, or whose client stops taking bytes, gets
// no further writes and is shut down (the failed write does that); its own
// thread still relays what that client had sent, then ends. The others
// still get the lines.
void writeSlice(const std::vector<net::PeerThread*>& peers, std::size_t begin, std::size_t end,
                std::string_view wire) {
  for (std::size_t i = begin; i < end; ++i) {
    try {
      peers[i]->connection().write(wire);
    } catch (const net::NetError&) {
      // That connection is on its way out; the rest go on.
    }
  }
}

}  // namespace

std::string Broadcaster::join(const std::vector<Batch*>& batches) {
  std::size_t size = 0;
  for (const Batch* b : batches) size += b->wire.size();
  std::string joined;
  joined.reserve(size);
  for (const Batch* b : batches) joined.append(b->wire);
  return joined;
}

Broadcaster::Broadcaster(net::TcpServer& server, std::size_t writers)
    : list_(server.connections()), writers_(writers, list_.mutex) {}

// Either this thread broadcasts, or it leaves its batch for the one that
// does. A thread that finds nobody broadcasting becomes the broadcaster. One
// that finds somebody queues its batch and sleeps until either its batch has
// gone out (sent) or the broadcaster handed it the lead: then it takes over
// the queue, its own batch at the front. The batch lives on this thread's
// stack; the queue holds only pointers to it, which is safe because the
// thread returns only after its batch is marked sent.
void Broadcaster::send(std::string_view wire) {
  Batch mine{wire};
  {
    net::MutexLock lock(queueMutex_);
    queue_.push_back(&mine);
    if (broadcasting_) {
      while (!mine.sent && !mine.lead) lock.wait(queueChanged_);
      if (mine.sent) return;
    }
    broadcasting_ = true;
  }
  broadcastQueued();
}

// Drains the queue while holding the connection list: every round takes
// all batches queued so far and writes them, joined in queue order, as one
// send per connection, so a crowd of senders costs one write per client per
// round rather than one per line. When the queue is empty, or after
// kRoundsPerHold rounds, it hands over (handOver()) and lets the list go, so
// that connections can still come and leave between rounds.
void Broadcaster::broadcastQueued() {
  net::HeldList list(list_);
  for (int round = 0; round < kRoundsPerHold; ++round) {
    const std::vector<Batch*> batches = takeQueue();
    if (batches.empty()) break;
    // threads() lists a connection accepted before this round: it gets its lines.
    if (batches.size() == 1) {
      writeToAll(list.threads(), batches.front()->wire);
    } else {
      writeToAll(list.threads(), join(batches));
    }
    markSent(batches);
  }
  handOver();
}

std::vector<Broadcaster::Batch*> Broadcaster::takeQueue() {
  net::MutexLock lock(queueMutex_);
  std::vector<Batch*> batches;
  batches.swap(queue_);
  return batches;
}

// The one place where broadcasting ends: under the queue lock, so that a
// thread queueing at that very moment either is handed the lead or finds
// nobody broadcasting and takes it itself, never waits for nobody.
void Broadcaster::handOver() {
  net::MutexLock lock(queueMutex_);
  if (queue_.empty()) {
    broadcasting_ = false;
  } else {
    queue_.front()->lead = true;
    queueChanged_.notify_all();
  }
}

void Broadcaster::markSent(const std::vector<Batch*>& batches) {
  net::MutexLock lock(queueMutex_);
  for (Batch* b : batches) b->sent = true;
  queueChanged_.notify_all();
}

void Broadcaster::writeToAll(const std::vector<net::PeerThread*>& peers, std::string_view wire) {
  const std::size_t n = peers.size();
  if (n < 2 || (n < kParallelFrom && n * wire.size() < kParallelBytes)) {
    writeSlice(peers, 0, n, wire);
    return;
  }
  const std::size_t slices = std::min(writers_.width(), n);
  writers_.callerHoldsItsLock();
  writers_.run(slices, [&](std::size_t i) { writeSlice(peers, i * n / slices, (i + 1) * n / slices, wire); });
}

}  // namespace server
