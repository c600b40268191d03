#pragma once

// What the relay sends a connection that its socket has not taken yet, and
// the one thread that hands it over as the socket takes it.
//
// A broadcast offers every connection the same chunks, in the one order,
// and never waits: whatever a socket does not take at once stays in that
// connection's outbox, and once an outbox holds bytes every later chunk for
// it goes behind them. The chunks are shared and never changed, so a slow
// reader costs the memory of what it has not taken, once, however many
// connections wait for the same bytes.
//
// The Flusher (one thread, epoll) sends what outboxes hold as their sockets
// take it, and judges every outbox that holds bytes by the progress rule
// (WriteProgress): one that does not move is dropped: nothing more is
// written to it, what it holds is let go, and its owner is woken (its socket
// shut down for reading) to end the connection with a reset. The flusher
// also drops, the same way, an outbox that holds more than its BehindRule's
// bytes, of all senders together, the oldest of them waiting longer than the
// rule's time: its reader cannot keep up with the whole chat. Each sender's
// pace bounds what one flood leaves in an outbox (server/Broadcaster.h), and
// the reader that sets the pace of several floods holds the sum of their
// budgets, but takes it fast; this lets go of a reader that is far behind
// and stays there, before the senders would wait for it long.
//
// Locks: an outbox's mutex is taken by the broadcast, by the flusher, and
// by the owner when it ends the connection; alone, or after the shutdown's
// live set (net/TcpServer.h). Within it, the flusher's laggards lock, for a
// moment. The flusher's registry lock is held only to find an outbox, never
// together with another lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/ReceiverProgress.h"
#include "net/ThreadSafety.h"

namespace net {

// Bytes shared by every connection that sends them, immutable. Whoever
// made them learns that every connection has handed them to its kernel, or
// let them go, when the last reference goes.
using Chunk = std::shared_ptr<const std::string_view>;

class Flusher;

// How far a reader may fall behind the whole chat: an outbox that holds
// more than `bytes`, the oldest of them offered longer than `longest` ago.
struct BehindRule {
  std::size_t bytes;
  std::chrono::milliseconds longest;
};

class Outbox {
 public:
  enum class Offered { Sent, Kept, Refused };

  // Non-owning: the socket belongs to the connection, which closes it only
  // after Flusher::release().
  Outbox(int fd, Flusher& flusher, std::uint64_t id) : fd_(fd), flusher_(flusher), id_(id) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Hands `chunks` to the socket without waiting, behind what the outbox
  // holds; keeps what the socket does not take. Refused once the outbox is
  // dropped, ended or released: those bytes will never go out.
  Offered offer(std::span<const Chunk> chunks) EXCLUDES(mutex);

  // No more writes from now on; what is held is let go. Any thread (the
  // shutdown calls it for every connection at once).
  void end() EXCLUDES(mutex);

  // True while bytes wait in it for the socket.
  bool holdsBytes() EXCLUDES(mutex);

  // The flusher gave up on it (see WriteProgress), or a send failed.
  bool dropped() const noexcept { return dropped_.load(); }

  // How it stopped, for the line that tells of a dropped client: by the
  // progress rule, or else too far behind (BehindRule), or else by a failed
  // send (its errno), or else for want of memory; and the bytes its client
  // never got: those it still held, and, when dropped, those its socket
  // still held for the client (a reset lets them go).
  struct Stop {
    bool byProgressRule = false;
    bool overBound = false;
    int sendError = 0;
    std::size_t unsent = 0;
  };
  Stop howStopped() EXCLUDES(mutex);

  std::uint64_t id() const noexcept { return id_; }

  // Guards what the outbox holds; after the live set's (net/TcpServer.h),
  // before the flusher's laggards and registry.
  Mutex mutex;

 private:
  friend class Flusher;
  struct Held {
    Chunk chunk;
    std::size_t sent = 0;  // of its bytes, by earlier sends
    ReceiverProgress::Clock::time_point offered;
  };
  enum class Judged { Moving, Empty, Failed };

  // Sends what is held, as far as the socket takes it.
  void flush() EXCLUDES(mutex);
  // The flusher's look at an outbox that holds bytes, once a slice.
  Judged judge(ReceiverProgress::Clock::time_point now) EXCLUDES(mutex);
  // Ends writing; when `drop`, also marks the connection dropped and wakes
  // its owner. The first stop is the one howStopped() tells.
  void stop(bool drop) REQUIRES(mutex);
  // One send of the held chunks and then `more`, as many as one call
  // takes; false when the socket failed (the outbox is dropped then).
  bool sendHeld(std::span<const Chunk> more, std::size_t& sentOfMore) REQUIRES(mutex);
  // The same for what is held alone.
  bool sendHeld() REQUIRES(mutex);
  // Whether it is further behind than the flusher's BehindRule allows.
  bool tooFarBehind(ReceiverProgress::Clock::time_point now) const REQUIRES(mutex);
  void hold(std::span<const Chunk> chunks, std::size_t sentOfFirst) REQUIRES(mutex);
  void popSent(std::size_t bytes) REQUIRES(mutex);
  void letGoOfRoom() REQUIRES(mutex);
  bool holds() const REQUIRES(mutex) { return head_ < held_.size(); }

  const int fd_;
  Flusher& flusher_;
  const std::uint64_t id_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> ending_{false};  // set before the lock is taken: no new send starts

  std::vector<Held> held_ GUARDED_BY(mutex);  // from head_ on, oldest first
  std::size_t head_ GUARDED_BY(mutex) = 0;
  std::size_t heldBytes_ GUARDED_BY(mutex) = 0;
  std::size_t handedOver_ GUARDED_BY(mutex) = 0;  // ever, to the kernel
  bool stopped_ GUARDED_BY(mutex) = false;        // nothing more is written
  bool lagging_ GUARDED_BY(mutex) = false;        // among the flusher's laggards
  Stop stop_ GUARDED_BY(mutex);                   // set by the first stop
  std::unique_ptr<ReceiverProgress> progress_ GUARDED_BY(mutex);  // while it holds bytes
};

class Flusher {
 public:
  // No bound on what an outbox holds.
  static constexpr std::size_t kNoBound = static_cast<std::size_t>(-1);

  explicit Flusher(WriteProgress rule, BehindRule behind = {kNoBound, {}});
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // An outbox for the socket `fd`, watched until release(); null when the
  // system refuses to watch one more socket.
  std::shared_ptr<Outbox> watch(int fd) EXCLUDES(registryMutex_);

  // Ends the outbox and forgets it: no write to its socket follows, and
  // the owner may close it. The owner's thread, once.
  void release(Outbox& outbox) EXCLUDES(registryMutex_);

 private:
  friend class Outbox;
  void run();
  void flushReady(std::uint64_t id) EXCLUDES(registryMutex_);
  void judgeLaggards() EXCLUDES(laggardsMutex_);
  void addLaggard(std::uint64_t id) EXCLUDES(laggardsMutex_);
  std::shared_ptr<Outbox> find(std::uint64_t id) EXCLUDES(registryMutex_);
  void wake() noexcept;

  const WriteProgress rule_;
  const BehindRule behind_;
  const int epoll_;
  const int wakeUp_;  // an eventfd: new laggards, or the end
  std::atomic<bool> ending_{false};

  Mutex registryMutex_ ACQUIRED_AFTER(laggardsMutex_);  // held alone, for a lookup
  std::unordered_map<std::uint64_t, std::shared_ptr<Outbox>> registry_ GUARDED_BY(registryMutex_);
  std::uint64_t nextId_ GUARDED_BY(registryMutex_) = 1;

  // Outboxes that hold bytes, judged once a slice; taken inside an outbox's
  // lock (or alone), for a moment.
  Mutex laggardsMutex_ ACQUIRED_AFTER(Outbox::mutex);
  std::vector<std::uint64_t> laggards_ GUARDED_BY(laggardsMutex_);

  std::thread thread_;
};

}  // namespace net
