#pragma once

// A threaded TCP server: one listener thread accepts, every accepted
// connection gets a thread of its own that calls the execute handler again
// and again until it is stopped or its connection is gone.
//
// Locks, and their order:
//   1. ConnectionList::mutex guards ConnectionList::threads, the connections
//      a broadcast writes to. It is held by the listener for a moment when it
//      lists what it accepted (only if the list is free: it never waits for
//      it; else they wait in ConnectionList::arrived), by a connection thread
//      when it takes itself off at its end, and by a broadcast for as long as
//      it writes.
//   2. ConnectionList::arrivedMutex guards the connections accepted while
//      the list was held; taken for a moment, alone or right after the list.
//      Locks of users of the list also come after it: the broadcaster's
//      queue lock, and the writer pool's lock (never held together).
//   3. Core::liveMutex guards Core::live (every connection that has a thread
//      or is about to get one) and Core::closing. It comes last: it is held
//      only for moments, never while waiting on a socket or for another lock,
//      so that deactivate() reaches every connection at once even while a
//      broadcast holds the list.
// Each mutex carries this order as an attribute (net/ThreadSafety.h), which
// the clang build of the test command checks.
// A PeerThread's stop mark is an atomic flag and takes no lock.
//
// Ownership: a PeerThread and its connection belong to its own thread, which
// deletes them only after it has left the list and the live set. Other
// threads reach a peer only through the locked list or under liveMutex, and
// may only write to it (through the list), stop it and shut its socket down.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/Address.h"
#include "net/Socket.h"
#include "net/TcpConnection.h"
#include "net/ThreadSafety.h"

namespace net {

class PeerThread {
 public:
  explicit PeerThread(Socket socket) : connection_(std::move(socket)) {}
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  TcpConnection& connection() noexcept { return connection_; }

  // Marks the thread to end after its current call; a second stop does
  // nothing. Neither wakes the thread nor closes anything.
  void stop() noexcept { stopped_.store(true); }
  bool stopped() const noexcept { return stopped_.load(); }

 private:
  TcpConnection connection_;
  std::atomic<bool> stopped_{false};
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
// Connections accepted while somebody holds the list wait in `arrived`, in
// the order of acceptance, and join `threads` before anybody who takes the
// list next reads or changes it: so a line sent after a connection was
// accepted always reaches it, though the listener never waits for the list.
struct ConnectionList {
  Mutex mutex;                                         // guards threads
  std::vector<PeerThread*> threads GUARDED_BY(mutex);  // in the order of acceptance

  // Guards arrived; taken after the list's lock, or alone, for a moment.
  Mutex arrivedMutex ACQUIRED_AFTER(mutex);
  std::vector<PeerThread*> arrived GUARDED_BY(arrivedMutex);

  // Moves the connections that arrived into the list; the first thing every
  // holder of the list does.
  void takeArrived() REQUIRES(mutex) EXCLUDES(arrivedMutex) {
    MutexLock lock(arrivedMutex);
    threads.insert(threads.end(), arrived.begin(), arrived.end());
    arrived.clear();
  }
};

class TcpServer {
 public:
  using ExecuteHandler = std::function<void(PeerThread&)>;
  // Connections the kernel may hold for the listener before it accepts
  // them: the system's maximum, so that a burst of connects is not dropped
  // (the kernel caps it at net.core.somaxconn).
  static constexpr int kListenBacklog = SOMAXCONN;
  static constexpr std::chrono::milliseconds kTerminateWaitTime{5000};
  // Pause after accept fails for want of descriptors, before trying again.
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

  TcpServer(const ThreadMgrDefault& threadMgr, ExecuteHandler onExecute);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds every local IPv4 address on `port` (0: any free port), listens and
  // starts accepting. Throws CouldNotBindSocket when the port has a live
  // listener, SocketError for any other failure.
  void activate(std::uint16_t port) { activate(Endpoint{std::string(kAnyIPv4), port, Endpoint::Kind::IPv4}); }
  // The same on an IPv4 or IPv6 address literal; "::" takes IPv6 and IPv4
  // both (dual-stack).
  void activate(const Endpoint& address);
  bool active() const noexcept { return listener_.joinable(); }
  std::uint16_t port() const noexcept { return port_; }

  // Stops accepting, shuts every connection down at once (the clients see an
  // orderly end; a broadcast in progress ends early) and waits for their
  // threads to leave. Throws TerminateThreadTimeout when some are still there
  // after `wait`, counted from the call, whatever holds the list.
  void deactivate(std::chrono::milliseconds wait = kTerminateWaitTime);

  // The connection-thread list; lock its mutex, then takeArrived(), to read
  // it (a broadcast holds it for as long as it writes).
  ConnectionList& connections() noexcept;

  std::size_t connectionCount();

 private:
  struct Core;
  enum class Accepted { AllPending, SomeLeft, OutOfDescriptors, ListenerGone };
  void listen();
  Accepted acceptPending(std::vector<Socket>& accepted);
  void serve(std::vector<Socket>& accepted);
  static void runPeer(const std::shared_ptr<Core>& core, PeerThread* thread);

  const ThreadMgrDefault& threadMgr_;
  std::shared_ptr<Core> core_;  // shared with the connection threads
  Socket listening_;            // owned by the listener thread while it runs
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace net
