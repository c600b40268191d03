#include "server/Broadcaster.h"

#include <algorithm>
#include <new>

namespace server {
namespace {

// A batch's bytes, shared by every connection that sends them; counted
// against its sender's pace until the last of them lets it go.
class PacedChunk {
 public:
  PacedChunk(std::string_view wire, std::pmr::memory_resource* memory, std::shared_ptr<Broadcaster::Pace> pace)
      : bytes_(wire, memory), view_(bytes_), pace_(std::move(pace)) {
    pace_->add(bytes_.size());
  }
  ~PacedChunk() { pace_->release(bytes_.size()); }
  PacedChunk(const PacedChunk&) = delete;
  PacedChunk& operator=(const PacedChunk&) = delete;

  const std::string_view* view() const noexcept { return &view_; }

 private:
  std::pmr::string bytes_;
  std::string_view view_;
  std::shared_ptr<Broadcaster::Pace> pace_;
};

net::Chunk makeChunk(std::string_view wire, std::pmr::memory_resource* memory,
                     const std::shared_ptr<Broadcaster::Pace>& pace) {
  auto owner = std::allocate_shared<PacedChunk>(std::pmr::polymorphic_allocator<PacedChunk>(memory), wire, memory, pace);
  return net::Chunk(owner, owner->view());  // shares the owner's life, shows its bytes
}

// An outbox that refuses (dropped, ended, released) gets nothing more; its
// connection's thread still relays what that client had sent, then ends.
// The others still get the lines.
void offerRange(const MemberList::Outboxes& outboxes, std::size_t begin, std::size_t end,
                std::span<const net::Chunk> chunks) {
  for (std::size_t i = begin; i < end; ++i) outboxes[i]->offer(chunks);
}

std::size_t bytesOf(std::span<const net::Chunk> chunks) {
  std::size_t bytes = 0;
  for (const auto& chunk : chunks) bytes += chunk->size();
  return bytes;
}

std::size_t atLeastOne(std::size_t n, std::size_t per) { return std::max<std::size_t>(1, (n + per - 1) / per); }

}  // namespace

// ---- MemberList -----------------------------------------------------------

void MemberList::join(const std::vector<net::PeerThread*>& accepted) {
  net::MutexLock lock(mutex_);
  departed_.reserve(current_->size() + accepted.size());
  auto next = rebuilt(accepted);
  departed_.clear();
  current_ = std::move(next);
  count_.fetch_add(accepted.size());
}

// Counted out at once; its entry goes at the next join, or once departures
// are half of the list (so a crowd leaving costs each a constant). Without
// memory for the copy the entry stays: its outbox refuses every offer.
void MemberList::leave(net::PeerThread& thread) noexcept {
  count_.fetch_sub(1);
  net::MutexLock lock(mutex_);
  departed_.push_back(thread.connection().outbox().get());  // within the room kept
  if (departed_.size() * 2 < current_->size()) return;
  try {
    current_ = rebuilt({});
    departed_.clear();
  } catch (const std::bad_alloc&) {
  }
}

std::shared_ptr<const MemberList::Outboxes> MemberList::current() const {
  net::MutexLock lock(mutex_);
  return current_;
}

std::shared_ptr<const MemberList::Outboxes> MemberList::rebuilt(const std::vector<net::PeerThread*>& accepted) {
  std::sort(departed_.begin(), departed_.end());
  auto next = std::make_shared<Outboxes>();
  next->reserve(current_->size() - std::min(current_->size(), departed_.size()) + accepted.size());
  for (const auto& outbox : *current_)
    if (!std::binary_search(departed_.begin(), departed_.end(), outbox.get())) next->push_back(outbox);
  for (net::PeerThread* thread : accepted) next->push_back(thread->connection().outbox());
  return next;
}

// ---- Pace -----------------------------------------------------------------

void Broadcaster::Pace::release(std::size_t bytes) noexcept {
  undelivered_.fetch_sub(bytes);
  undelivered_.notify_all();
}

void Broadcaster::Pace::waitForRoom(std::size_t next, std::size_t limit) noexcept {
  for (;;) {
    const std::size_t undelivered = undelivered_.load();
    if (undelivered == 0 || undelivered + next <= limit) return;
    undelivered_.wait(undelivered);
  }
}

// ---- Broadcaster ----------------------------------------------------------

Broadcaster::Broadcaster(std::size_t writers, std::pmr::memory_resource* memory)
    : memory_(memory), writers_(writers, role_), round_(memory) {}

// Every thread that sends is one sender, unless it names another.
const std::shared_ptr<Broadcaster::Pace>& Broadcaster::ownPace() {
  thread_local const auto pace = std::make_shared<Pace>();
  return pace;
}

// Either this thread broadcasts, or it leaves its batch for the one that
// does. A thread that finds nobody broadcasting becomes the broadcaster. One
// that finds somebody queues its batch and sleeps until either its batch has
// been ordered or the broadcaster handed it the lead: then it takes over the
// queue, its own batch at the front. The batch lives on this thread's stack;
// the queue holds only pointers to it, which is safe because the thread
// returns only once its batch is ordered (its bytes copied into a chunk).
void Broadcaster::send(std::string_view wire, const std::shared_ptr<Pace>& pace) {
  Batch mine{wire, pace};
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
  role_.take();
  broadcastQueued();
}

// Drains the queue: every round takes all batches queued so far and offers
// them, in queue order, as one send of several chunks per connection, so a
// crowd of senders costs one send per client per round rather than one per
// line. When the queue is empty, or after kRoundsPerHold rounds, it hands
// over (handOver()).
void Broadcaster::broadcastQueued() {
  for (int round = 0; round < kRoundsPerHold; ++round) {
    const std::vector<Batch*> batches = takeQueue();
    if (batches.empty()) break;
    offerRound(batches);
    markOrdered(batches);
  }
  handOver();
}

// One round: the batches become chunks and go to every member listed now
// (one accepted before this round gets its lines). A failure here (no
// memory for the chunks) costs this round's lines, for everybody alike,
// and nothing else: the round still counts as ordered.
void Broadcaster::offerRound(const std::vector<Batch*>& batches) {
  try {
    round_.clear();
    round_.reserve(batches.size());
    for (const Batch* batch : batches) round_.push_back(makeChunk(batch->wire, memory_, batch->pace));
    offerToAll(*members_.current());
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
  role_.give();
  if (queue_.empty()) {
    broadcasting_ = false;
  } else {
    lead_ = queue_.front()->ticket;
    queueChanged_.notify_all();
  }
}

// Small rounds go out from this thread alone; larger ones from as many
// writers as they are worth, in ranges of a quarter of each one's share.
void Broadcaster::offerToAll(const MemberList::Outboxes& outboxes) {
  const std::span<const net::Chunk> chunks(round_.data(), round_.size());
  const std::size_t n = outboxes.size();
  const std::size_t bytes = n * bytesOf(chunks);
  if (n < 2 || (n < kParallelFrom && bytes < kParallelBytes)) {
    offerRange(outboxes, 0, n, chunks);
    return;
  }
  const std::size_t worth = std::max(atLeastOne(n, kConnectionsPerWriter), atLeastOne(bytes, kBytesPerWriter));
  const std::size_t threads = std::min({writers_.width(), n, worth});
  writers_.callerPlaysItsPart();
  writers_.run(n, atLeastOne(n, 4 * threads), threads - 1,
               [&](std::size_t begin, std::size_t end) { offerRange(outboxes, begin, end, chunks); });
}

}  // namespace server
