#include "net/Outbox.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace net {
namespace {

// Chunks one send hands over at most (far below IOV_MAX).
constexpr std::size_t kChunksPerSend = 64;
constexpr std::uint64_t kWakeUpId = 0;
constexpr int kEventsPerWait = 256;
// Entries an empty outbox keeps room for.
constexpr std::size_t kRoomKept = 16;

// One send of `pieces` that does not wait: the bytes the socket took (0
// when it has no room), or -1 when it failed.
long sendPieces(int fd, iovec* pieces, std::size_t count) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

iovec pieceOf(std::string_view bytes, std::size_t from) {
  return {const_cast<char*>(bytes.data() + from), bytes.size() - from};
}

}  // namespace

// ---- Outbox -------------------------------------------------------------

Outbox::Offered Outbox::offer(std::span<const Chunk> chunks) {
  if (ending_.load()) return Offered::Refused;
  MutexLock lock(mutex);
  if (stopped_) return Offered::Refused;
  try {
    if (holds()) {
      hold(chunks, 0);  // behind what waits, never around it
      // The socket may have room by now: the broadcast's threads send what
      // they can, so that the flusher alone does not drain every reader.
      if (!sendHeld()) return Offered::Refused;
      return holds() ? Offered::Kept : Offered::Sent;
    }
    std::size_t sentOfMore = 0;
    if (!sendHeld(chunks, sentOfMore)) return Offered::Refused;
    std::size_t first = 0;
    while (first < chunks.size() && sentOfMore >= chunks[first]->size()) sentOfMore -= chunks[first++]->size();
    if (first == chunks.size()) return Offered::Sent;
    hold(chunks.subspan(first), sentOfMore);
    if (!lagging_) {
      flusher_.addLaggard(id_);
      lagging_ = true;
    }
    return Offered::Kept;
  } catch (const std::bad_alloc&) {
    // The stream to this client would have a gap: it cannot go on.
    stop(true);
    return Offered::Refused;
  }
}

void Outbox::end() {
  ending_.store(true);
  MutexLock lock(mutex);
  stop(false);
}

bool Outbox::holdsBytes() {
  MutexLock lock(mutex);
  return holds();
}

Outbox::Stop Outbox::howStopped() {
  MutexLock lock(mutex);
  return stop_;
}

void Outbox::flush() {
  MutexLock lock(mutex);
  if (!stopped_ && holds()) sendHeld();
}

Outbox::Judged Outbox::judge(ReceiverProgress::Clock::time_point now) {
  MutexLock lock(mutex);
  // A look at the socket as well: the flusher's wake-ups come on edges,
  // and this makes a missed one cost a slice, never the connection.
  if (!stopped_ && holds()) sendHeld();
  if (stopped_ || !holds()) {
    lagging_ = false;
    if (stopped_) progress_.reset();  // else kept: the reader's next wait may go on this one
    return stopped_ && dropped_.load() ? Judged::Failed : Judged::Empty;
  }
  try {
    if (!progress_) progress_ = std::make_unique<ReceiverProgress>(flusher_.rule_);
  } catch (const std::bad_alloc&) {
    return Judged::Moving;  // judged at the next slice
  }
  // A reader further behind the whole chat than the rule allows is let go,
  // and its senders with it.
  const bool behind = tooFarBehind(now);
  if (!behind && progress_->keptUp(fd_, handedOver_, heldBytes_, now)) return Judged::Moving;
  (behind ? stop_.overBound : stop_.byProgressRule) = true;
  stop(true);
  lagging_ = false;
  progress_.reset();
  return Judged::Failed;
}

void Outbox::stop(bool drop) {
  if (!stopped_) stop_.unsent = heldBytes_ + (drop ? queuedForPeer(fd_) : 0);
  stopped_ = true;
  std::vector<Held> gone;
  gone.swap(held_);  // the chunks are let go as this returns: their makers may go on
  head_ = 0;
  heldBytes_ = 0;
  if (drop && !dropped_.exchange(true)) ::shutdown(fd_, SHUT_RD);  // wakes the owner
}

// Sends as many sends as it takes until the socket is full or nothing is
// left: the held chunks first, then `more`. `sentOfMore` counts the bytes
// of `more` handed over, from its start.
bool Outbox::sendHeld(std::span<const Chunk> more, std::size_t& sentOfMore) {
  sentOfMore = 0;
  for (;;) {
    std::size_t index = 0, offset = sentOfMore;
    while (index < more.size() && offset >= more[index]->size()) offset -= more[index++]->size();
    iovec pieces[kChunksPerSend];
    std::size_t count = 0, heldAsked = 0, asked = 0;
    for (std::size_t i = head_; i < held_.size() && count < kChunksPerSend; ++i) {
      pieces[count] = pieceOf(*held_[i].chunk, held_[i].sent);
      heldAsked += pieces[count++].iov_len;
    }
    asked = heldAsked;
    for (std::size_t i = index; i < more.size() && count < kChunksPerSend; ++i) {
      pieces[count] = pieceOf(*more[i], i == index ? offset : 0);
      asked += pieces[count++].iov_len;
    }
    if (asked == 0) return true;
    const long n = sendPieces(fd_, pieces, count);
    if (n < 0) {
      stop_.sendError = errno;
      stop(true);
      return false;
    }
    const auto taken = static_cast<std::size_t>(n);
    handedOver_ += taken;
    const std::size_t fromHeld = std::min(taken, heldAsked);
    popSent(fromHeld);
    sentOfMore += taken - fromHeld;
    if (taken < asked) return true;  // the socket is full
  }
}

bool Outbox::sendHeld() {
  std::size_t none = 0;
  return sendHeld({}, none);
}

void Outbox::hold(std::span<const Chunk> chunks, std::size_t sentOfFirst) {
  if (head_ > 0 && head_ * 2 >= held_.size()) {  // reuse the room of what went out
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  // Room for all of them first, so that no push below throws halfway (an
  // outbox holds all of an offer or none: see offer()); and growth by
  // doubling, so that a long backlog costs each offer a constant.
  const std::size_t needed = held_.size() + chunks.size();
  if (needed > held_.capacity()) held_.reserve(std::max(needed, 2 * held_.capacity()));
  const auto now = ReceiverProgress::Clock::now();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t sent = i == 0 ? sentOfFirst : 0;
    held_.push_back({chunks[i], sent, now});
    heldBytes_ += chunks[i]->size() - sent;
  }
}

bool Outbox::tooFarBehind(ReceiverProgress::Clock::time_point now) const {
  return heldBytes_ > flusher_.behind_.bytes && now - held_[head_].offered > flusher_.behind_.longest;
}

void Outbox::popSent(std::size_t bytes) {
  heldBytes_ -= bytes;
  while (bytes > 0 && holds()) {
    Held& first = held_[head_];
    const std::size_t left = first.chunk->size() - first.sent;
    if (bytes < left) {
      first.sent += bytes;
      return;
    }
    bytes -= left;
    first.chunk.reset();  // handed over whole: let go at once
    ++head_;
  }
  if (!holds()) letGoOfRoom();
}

// Empty again: the room a backlog took goes back, but for a little that
// the next few offers reuse.
void Outbox::letGoOfRoom() {
  if (held_.capacity() > kRoomKept) {
    std::vector<Held>().swap(held_);
  } else {
    held_.clear();
  }
  head_ = 0;
}

// ---- Flusher ------------------------------------------------------------

Flusher::Flusher(WriteProgress rule, BehindRule behind)
    : rule_(rule),
      behind_(behind),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeUp_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_ < 0 || wakeUp_ < 0) throw std::bad_alloc();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeUpId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeUp_, &event);
  thread_ = std::thread([this] { run(); });
}

Flusher::~Flusher() {
  ending_.store(true);
  wake();
  thread_.join();
  ::close(wakeUp_);
  ::close(epoll_);
}

std::shared_ptr<Outbox> Flusher::watch(int fd) {
  std::shared_ptr<Outbox> outbox;
  {
    MutexLock lock(registryMutex_);
    outbox = std::make_shared<Outbox>(fd, *this, nextId_++);
    registry_.emplace(outbox->id(), outbox);
  }
  // Edge-triggered: a socket that never fills costs the flusher nothing.
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLET;
  event.data.u64 = outbox->id();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) return outbox;
  MutexLock lock(registryMutex_);
  registry_.erase(outbox->id());
  return nullptr;
}

void Flusher::release(Outbox& outbox) {
  outbox.end();
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, outbox.fd_, nullptr);
  MutexLock lock(registryMutex_);
  registry_.erase(outbox.id());
}

std::shared_ptr<Outbox> Flusher::find(std::uint64_t id) {
  MutexLock lock(registryMutex_);
  const auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second;
}

void Flusher::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeUp_, &one, sizeof one);
}

void Flusher::addLaggard(std::uint64_t id) {
  MutexLock lock(laggardsMutex_);
  const bool first = laggards_.empty();
  laggards_.push_back(id);
  if (first) wake();  // the flusher starts its slices
}

// The flusher's loop: sends for every socket that has room again, and once
// a slice, while any outbox holds bytes, judges those. It never throws: a
// failed wait or allocation costs a pause, never the thread.
void Flusher::run() {
  epoll_event events[kEventsPerWait];
  auto judged = ReceiverProgress::Clock::now();
  while (!ending_.load()) {
    bool lagging;
    {
      MutexLock lock(laggardsMutex_);
      lagging = !laggards_.empty();
    }
    const int timeout = lagging ? static_cast<int>(ReceiverProgress::kSlice.count()) : -1;
    const int n = ::epoll_wait(epoll_, events, kEventsPerWait, timeout);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(ReceiverProgress::kSlice);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeUpId) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(wakeUp_, &count, sizeof count);
      } else {
        flushReady(events[i].data.u64);
      }
    }
    const auto now = ReceiverProgress::Clock::now();
    if (lagging && now - judged >= ReceiverProgress::kSlice) {
      judgeLaggards();
      judged = now;
    }
  }
}

void Flusher::flushReady(std::uint64_t id) {
  if (const auto outbox = find(id)) outbox->flush();
}

void Flusher::judgeLaggards() {
  std::vector<std::uint64_t> ids;
  {
    MutexLock lock(laggardsMutex_);
    ids.swap(laggards_);
  }
  // The ones still lagging stay in `ids`, in place, and `ids` goes back as
  // the list when nothing was added meanwhile: no allocation here can throw
  // out of the flusher's loop.
  std::size_t still = 0;
  const auto now = ReceiverProgress::Clock::now();
  for (const std::uint64_t id : ids) {
    const auto outbox = find(id);
    if (outbox && outbox->judge(now) == Outbox::Judged::Moving) ids[still++] = id;
  }
  ids.resize(still);
  MutexLock lock(laggardsMutex_);
  if (laggards_.empty()) {
    laggards_.swap(ids);
    return;
  }
  try {
    laggards_.insert(laggards_.end(), ids.begin(), ids.end());
  } catch (const std::bad_alloc&) {
    // Judged again once they are offered more; they may lag unjudged till then.
  }
}

}  // namespace net
