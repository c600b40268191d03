#include "server/Broadcaster.h"

#include <algorithm>
#include <new>

namespace server {
namespace {

// A batch's bytes, shared by every connection that sends them; counted
// against its senders' paces until the last of them lets it go. Most have
// one sender, kept without an allocation of its own.
class PacedChunk {
 public:
  PacedChunk(std::string_view wire, std::pmr::memory_resource* memory, std::span<const Broadcaster::Share> shares)
      : bytes_(wire, memory), view_(bytes_), first_(shares.front()), rest_(shares.begin() + 1, shares.end(), memory) {
    first_.pace->add(first_.bytes);
    for (const auto& share : rest_) share.pace->add(share.bytes);
  }
  ~PacedChunk() {
    first_.pace->release(first_.bytes);
    for (const auto& share : rest_) share.pace->release(share.bytes);
  }
  PacedChunk(const PacedChunk&) = delete;
  PacedChunk& operator=(const PacedChunk&) = delete;

  const std::string_view* view() const noexcept { return &view_; }

 private:
  std::pmr::string bytes_;
  std::string_view view_;
  Broadcaster::Share first_;
  std::pmr::vector<Broadcaster::Share> rest_;
};

net::Chunk makeChunk(std::string_view wire, std::pmr::memory_resource* memory,
                     std::span<const Broadcaster::Share> shares) {
  auto owner =
      std::allocate_shared<PacedChunk>(std::pmr::polymorphic_allocator<PacedChunk>(memory), wire, memory, shares);
  return net::Chunk(owner, owner->view());  // shares the owner's life, shows its bytes
}

// A connection that refuses (dropped, ended) gets nothing more; its own
// thread still relays what that client had sent, then ends. The others
// still get the lines.
void offerSlice(const std::vector<net::PeerThread*>& peers, std::size_t begin, std::size_t end,
                std::span<const net::Chunk> chunks) {
  for (std::size_t i = begin; i < end; ++i) peers[i]->connection().offer(chunks);
}

std::size_t bytesOf(std::span<const net::Chunk> chunks) {
  std::size_t bytes = 0;
  for (const auto& chunk : chunks) bytes += chunk->size();
  return bytes;
}

}  // namespace

void Broadcaster::Pace::add(std::size_t bytes) {
  net::MutexLock lock(mutex_);
  undelivered_ += bytes;
}

void Broadcaster::Pace::release(std::size_t bytes) {
  net::MutexLock lock(mutex_);
  undelivered_ -= bytes;
  released_.notify_all();
}

void Broadcaster::Pace::waitForRoom(std::size_t next, std::size_t limit) {
  net::MutexLock lock(mutex_);
  while (undelivered_ > 0 && undelivered_ + next > limit) lock.wait(released_);
}

// Every thread that sends is one sender.
const std::shared_ptr<Broadcaster::Pace>& Broadcaster::ownPace() {
  thread_local const auto pace = std::make_shared<Pace>();
  return pace;
}

Broadcaster::Broadcaster(net::TcpServer& server, std::size_t writers, std::pmr::memory_resource* memory)
    : list_(server.connections()), memory_(memory), writers_(writers, list_.mutex), round_(memory) {}

// Either this thread broadcasts, or it leaves its batch for the one that
// does. A thread that finds nobody broadcasting becomes the broadcaster. One
// that finds somebody queues its batch and sleeps until either its batch has
// been ordered or the broadcaster handed it the lead: then it takes over the
// queue, its own batch at the front. The batch lives on this thread's stack;
// the queue holds only pointers to it, which is safe because the thread
// returns only once its batch is ordered (its bytes copied into a chunk).
void Broadcaster::send(std::string_view wire) {
  const Share own{ownPace(), wire.size()};
  send(wire, std::span<const Share>(&own, 1));
}

void Broadcaster::send(std::string_view wire, std::span<const Share> shares) {
  Batch mine{wire, shares};
  {
    net::MutexLock lock(queueMutex_);
    queue_.push_back(&mine);
    mine.ticket = nextTicket_++;
    if (broadcasting_) {
      while (orderedBelow_ <= mine.ticket && lead_ != mine.ticket) lock.wait(queueChanged_);
      if (orderedBelow_ > mine.ticket) return;
    }
    broadcasting_ = true;
  }
  broadcastQueued();
}

void Broadcaster::keepPace(std::size_t next) { keepPace(next, *ownPace()); }

void Broadcaster::keepPace(std::size_t next, Pace& pace) { pace.waitForRoom(next, kUndeliveredPerSender); }

// Drains the queue while holding the connection list: every round takes
// all batches queued so far and offers them, in queue order, as one send
// of several chunks per connection, so a crowd of senders costs one send
// per client per round rather than one per line. When the queue is empty,
// or after kRoundsPerHold rounds, it hands over (handOver()) and lets the
// list go, so that connections can still come and leave between rounds.
void Broadcaster::broadcastQueued() {
  net::HeldList list(list_);
  for (int round = 0; round < kRoundsPerHold; ++round) {
    const std::vector<Batch*> batches = takeQueue();
    if (batches.empty()) break;
    offerRound(list, batches);
    markOrdered(batches);
  }
  handOver();
}

// One round: the batches become chunks and go to every connection listed
// now (threads() lists one accepted before this round: it gets its lines).
// A failure here (no memory for the chunks) costs this round's lines, for
// everybody alike, and nothing else: the round still counts as ordered.
void Broadcaster::offerRound(net::HeldList& list, const std::vector<Batch*>& batches) {
  try {
    round_.clear();
    round_.reserve(batches.size());
    for (const Batch* batch : batches) round_.push_back(makeChunk(batch->wire, memory_, batch->shares));
    offerToAll(list.threads());
  } catch (const std::exception&) {
    // Lost: this round's lines. The order goes on with the next.
  }
  round_.clear();  // what every socket took at once is let go here
}

std::vector<Broadcaster::Batch*> Broadcaster::takeQueue() {
  net::MutexLock lock(queueMutex_);
  std::vector<Batch*> batches;
  batches.swap(queue_);
  return batches;
}

void Broadcaster::markOrdered(const std::vector<Batch*>& batches) {
  net::MutexLock lock(queueMutex_);
  orderedBelow_ = batches.back()->ticket + 1;
  queueChanged_.notify_all();
}

// The one place where broadcasting ends: under the queue lock, so that a
// thread queueing at that very moment either is handed the lead or finds
// nobody broadcasting and takes it itself, never waits for nobody.
void Broadcaster::handOver() {
  net::MutexLock lock(queueMutex_);
  if (queue_.empty()) {
    broadcasting_ = false;
  } else {
    lead_ = queue_.front()->ticket;
    queueChanged_.notify_all();
  }
}

void Broadcaster::offerToAll(const std::vector<net::PeerThread*>& peers) {
  const std::span<const net::Chunk> chunks(round_.data(), round_.size());
  const std::size_t n = peers.size();
  if (n < 2 || (n < kParallelFrom && n * bytesOf(chunks) < kParallelBytes)) {
    offerSlice(peers, 0, n, chunks);
    return;
  }
  const std::size_t slices = std::min(writers_.width(), n);
  writers_.callerHoldsItsLock();
  writers_.run(slices, [&](std::size_t i) { offerSlice(peers, i * n / slices, (i + 1) * n / slices, chunks); });
}

}  // namespace server
