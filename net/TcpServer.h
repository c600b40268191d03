#pragma once

// A threaded TCP server: one listener thread accepts, every accepted
// connection gets a thread of its own that calls the execute handler again
// and again until it is stopped or its connection is gone.
//
// Locks, and their order (each is held only for moments, never while
// waiting on a socket):
//   1. Core::liveMutex guards Core::live (every connection that has a thread
//      or is about to get one) and Core::closing. Held only for moments, so
//      that deactivate() reaches every connection at once, whatever a
//      broadcast is doing; it ends their outboxes under it.
//   2. Outbox::mutex, one per connection: what waits for its socket; alone
//      or after the live set. Within it, for a moment, the flusher's
//      laggards lock; the flusher's registry lock comes last of all
//      (net/Outbox.h).
// Beside these, two leaves, each held for moments and never with another
// lock: the cap per address (net/AddressCap.h) and the end log
// (net/EndLog.h).
// Each mutex carries this order as an attribute (net/ThreadSafety.h), which
// the clang build of the test command checks; tests/locks shows that
// breaking any of these pairs does not compile. Whoever the server tells
// about its connections (Members) is called holding none of them.
//
// Ownership: a PeerThread, its connection and its socket belong to its own
// thread, which leaves the members, hands over what is left for its client
// at the shutdown, releases its outbox and tells its end, and closes and
// deletes them only after it has left the live set too. Other threads reach
// a peer only under liveMutex, and may only end its outbox and shut its
// socket down; they reach an outbox through the members (a shared pointer,
// which stays valid after the peer is gone: a released outbox refuses every
// offer) or, for the flusher, through its registry, and write to one only
// under its lock, while the owner has not released it.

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

// Who hears of the connections as they come and go: the relay's broadcast
// keeps its list of those it offers lines to (server/Broadcaster.h). Called
// holding none of the server's locks.
class Members {
 public:
  virtual ~Members() = default;
  // Connections just accepted, in the order of acceptance, each with its
  // outbox, before any of their threads starts: so a line sent after a
  // connection was accepted always reaches it. Called by the listener only;
  // may throw std::bad_alloc (the connections are then closed).
  virtual void join(const std::vector<PeerThread*>& accepted) = 0;
  // A connection whose thread ends (or never started), before its outbox
  // is released; once for each that joined.
  virtual void leave(PeerThread& thread) noexcept = 0;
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
  // Who hears of every connection that comes and goes (a broadcast's
  // members); none: nobody. It outlives the server's connection threads.
  Members* members = nullptr;
};

class TcpServer {
 public:
  using ExecuteHandler = std::function<void(PeerThread&)>;
  // Connections the kernel may hold for the listener before it accepts
  // them: the system's maximum, so that a burst of connects is not dropped
  // (the kernel caps it at net.core.somaxconn).
  static constexpr int kListenBacklog = SOMAXCONN;
  static constexpr std::chrono::milliseconds kTerminateWaitTime{5000};
  // At the shutdown, how long the clients get to take what is left for them.
  static constexpr std::chrono::milliseconds kDeliverTime{2000};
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

  // Stops accepting, ends the reading of every connection at once (one line
  // says how many) and waits for their threads to leave, then tells what the
  // end log still counts. Each first hands its client what its outbox still
  // holds, within kDeliverTime (and `wait`): a client that took it all sees
  // an orderly end after the last line, one that did not a reset. Throws
  // TerminateThreadTimeout when some are still there after `wait`, counted
  // from the call, whatever a broadcast is doing.
  void deactivate(std::chrono::milliseconds wait = kTerminateWaitTime);

  // Connections that have a thread, or are about to get one.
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
