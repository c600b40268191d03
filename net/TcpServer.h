#pragma once

// A threaded TCP server: one listener thread accepts, every accepted
// connection gets a thread of its own that calls the execute handler again
// and again until it is stopped or its connection is gone.
//
// Locks, and their order (each is held only for moments, never while
// waiting on a socket, except where said):
//   1. ConnectionList::mutex guards the connections a broadcast offers its
//      lines to. It is held by the listener for a moment when it lists what
//      it accepted (only if the list is free: it never waits for it; else
//      they wait among the arrivals), by a connection thread when it takes
//      itself off at its end, and by a broadcast for as long as it offers.
//   2. ConnectionList::arrivedMutex guards the connections accepted while
//      the list was held; taken alone or right after the list. Locks of
//      users of the list come after it: the broadcaster's queue lock, then
//      the writer pool's lock (server/Broadcaster.h, server/WriterPool.h).
//   3. Core::liveMutex guards Core::live (every connection that has a thread
//      or is about to get one) and Core::closing; after the list. Held only
//      for moments, so that deactivate() reaches every connection at once
//      even while a broadcast holds the list; it ends their outboxes under it.
//   4. Outbox::mutex, one per connection: what waits for its socket; after
//      the list and the live set. Within it, for a moment, the flusher's
//      laggards lock, and a sender's pace lock (where a chunk is let go);
//      the flusher's registry lock comes last of all (net/Outbox.h).
// Beside these, two leaves, each held for moments and never with another
// lock: the cap per address (net/AddressCap.h) and the end log
// (net/EndLog.h).
// Each mutex carries this order as an attribute (net/ThreadSafety.h), which
// the clang build of the test command checks; tests/locks shows that
// breaking any of these pairs does not compile.
//
// Ownership: a PeerThread, its connection and its socket belong to its own
// thread, which leaves the list, releases its outbox and tells its end, and
// closes and deletes them only after it has left the live set too. Other threads reach a peer only
// through the held list or under liveMutex, and may only offer it lines,
// end its outbox and shut its socket down; the flusher reaches outboxes only
// through its registry, and writes to one only under its lock, while the
// owner has not released it.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/Address.h"
#include "net/EndLog.h"
#include "net/PeerAddress.h"
#include "net/Report.h"
#include "net/Socket.h"
#include "net/TcpConnection.h"
#include "net/ThreadSafety.h"

namespace net {

class PeerThread {
 public:
  explicit PeerThread(Socket socket, PeerAddress peer = {}) : connection_(std::move(socket)), peer_(peer) {}
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  TcpConnection& connection() noexcept { return connection_; }
  // Its client's address, as accepted.
  const PeerAddress& peer() const noexcept { return peer_; }

 private:
  TcpConnection connection_;
  const PeerAddress peer_;
};

// Makes the threads of the connections: detached, with small stacks, so that
// ten thousand idle connections fit in little memory.
class ThreadMgrDefault {
 public:
  static constexpr std::size_t kDefaultStackSize = 256 * 1024;
  explicit ThreadMgrDefault(std::size_t stackSize = kDefaultStackSize) : stackSize_(stackSize) {}
  virtual ~ThreadMgrDefault() = default;

  // Runs `body` on a new thread; false when the system refuses one.
  virtual bool launch(std::function<void()> body) const;

 private:
  std::size_t stackSize_;
};

// The connection-thread list and its lock: the first lock of the relay.
// Connections accepted while somebody holds the list wait in `arrived_`, in
// the order of acceptance, and join `threads_` before anybody who holds the
// list next reads it (HeldList::threads()): so a line sent after a
// connection was accepted always reaches it, though the listener never
// waits for the list.
class ConnectionList {
 public:
  Mutex mutex ACQUIRED_BEFORE(Outbox::mutex);  // guards threads_; a broadcast offers to outboxes under it

  // Lists connections, in the order of acceptance: at once when the list is
  // free, else through the arrivals, so that the caller never waits behind
  // a holder of the list.
  void enlist(const std::vector<PeerThread*>& accepted) EXCLUDES(mutex, arrivedMutex);
  // Takes a connection off, wherever it waits; allocates nothing.
  void remove(PeerThread* thread) EXCLUDES(mutex, arrivedMutex);

  // Guards the arrivals; taken for a moment, alone or right after the list.
  Mutex arrivedMutex ACQUIRED_AFTER(mutex);

 private:
  friend class HeldList;
  // Moves the connections that arrived into the list.
  void takeArrived() REQUIRES(mutex) EXCLUDES(arrivedMutex);

  std::vector<PeerThread*> threads_ GUARDED_BY(mutex);  // in the order of acceptance
  std::vector<PeerThread*> arrived_ GUARDED_BY(arrivedMutex);
};

// The connection list, held for a scope: the only way to read it. Each
// look at threads() first moves in what arrived meanwhile.
class SCOPED_CAPABILITY HeldList {
 public:
  explicit HeldList(ConnectionList& list) ACQUIRE(list.mutex) : list_(list), lock_(list.mutex) {}
  ~HeldList() RELEASE() = default;
  HeldList(const HeldList&) = delete;
  HeldList& operator=(const HeldList&) = delete;

  // Every listed connection, in the order of acceptance. Valid until the
  // next call, or the end of the hold.
  const std::vector<PeerThread*>& threads() NO_THREAD_SAFETY_ANALYSIS {
    list_.takeArrived();
    return list_.threads_;
  }

 private:
  ConnectionList& list_;
  MutexLock lock_;
};

// The calls the listener makes on its socket, apart so that a test can make
// them fail the way a system at its limits does (ENOMEM, ENOBUFS, EMFILE).
class ListenerCalls {
 public:
  virtual ~ListenerCalls() = default;
  static const ListenerCalls& system();
  // accept4() of one pending connection, without waiting; -1 and errno as it.
  virtual int accept(int listener) const;
  // poll() of the listening socket; -1 and errno as it.
  virtual int poll(pollfd& waiting, int timeoutMs) const;
};

// The listener's one line for a stretch of failed accepts or polls (not
// one per retry), told again only after one that worked.
class ListenerTrouble {
 public:
  explicit ListenerTrouble(const Report& sink) : sink_(sink) {}
  void report(const char* what) noexcept;
  void clear() noexcept { reported_ = false; }

 private:
  const Report& sink_;
  bool reported_ = false;
};

// What a server is told beside its handler.
struct ServerSettings {
  // Where its lines for the admin go (net/EndLog.h, ListenerTrouble, a
  // connection thread's unexpected end); none: nowhere.
  Report report{};
  // At most this many connections from one host at a time; 0: any number.
  // One over it is closed at once with a reset, before anything is made
  // for it.
  std::size_t maxPerAddress = 0;
};

class TcpServer {
 public:
  using ExecuteHandler = std::function<void(PeerThread&)>;
  // Connections the kernel may hold for the listener before it accepts
  // them: the system's maximum, so that a burst of connects is not dropped
  // (the kernel caps it at net.core.somaxconn).
  static constexpr int kListenBacklog = SOMAXCONN;
  static constexpr std::chrono::milliseconds kTerminateWaitTime{5000};
  // Pause after accept or poll fails for want of descriptors or memory,
  // before trying again.
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
  // Bytes not yet sent that the kernel may hold for one accepted socket
  // (TCP_NOTSENT_LOWAT): beyond them a connection's bytes wait in its
  // outbox, where its senders' pace counts them.
  static constexpr int kUnsentLimit = 16 * 1024;

  TcpServer(const ThreadMgrDefault& threadMgr, ExecuteHandler onExecute, ServerSettings settings = {},
            const ListenerCalls& calls = ListenerCalls::system());
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds every local IPv4 address on `port` (0: any free port), listens and
  // starts accepting. Throws CouldNotBindSocket when the port has a live
  // listener, SocketError for any other failure.
  void activate(std::uint16_t port) { activate(anyIPv4(port)); }
  // The same on an IPv4 or IPv6 address literal; "::" takes IPv6 and IPv4
  // both (dual-stack).
  void activate(const Endpoint& address);
  bool active() const noexcept { return listener_.joinable(); }
  std::uint16_t port() const noexcept { return port_; }

  // Stops accepting, shuts every connection down at once (the clients see an
  // orderly end; a broadcast in progress ends early; one line says how many)
  // and waits for their threads to leave, then tells what the end log still
  // counts. Throws TerminateThreadTimeout when some are still there after
  // `wait`, counted from the call, whatever holds the list.
  void deactivate(std::chrono::milliseconds wait = kTerminateWaitTime);

  // The connection-thread list; read it through a HeldList (a broadcast
  // holds it for as long as it writes).
  ConnectionList& connections() noexcept;

  std::size_t connectionCount();

 private:
  struct Core;
  enum class Accepted { AllPending, SomeLeft, Failed, ListenerGone };
  void acceptLoop();
  Accepted acceptPending(std::vector<Socket>& accepted, int& failure);
  Accepted waitForConnection(ListenerTrouble& trouble);
  void serve(std::vector<Socket>& accepted);
  bool withinCap(Socket& socket, const PeerAddress& peer);
  PeerThread* admit(Socket& socket, const PeerAddress& peer);
  void end(PeerThread* thread) noexcept;
  static void release(Core& core, PeerThread& thread) noexcept;
  static void tellEnd(Core& core, PeerThread& thread, std::optional<EndReason> seen) noexcept;
  static void finish(Core& core, PeerThread* thread) noexcept;
  static void runPeer(const std::shared_ptr<Core>& core, PeerThread* thread);

  const ThreadMgrDefault& threadMgr_;
  const ListenerCalls& calls_;
  std::shared_ptr<Core> core_;  // shared with the connection threads
  Socket listening_;            // owned by the listener thread while it runs
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace net
