#include "net/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <unordered_set>

#include "net/AddressCap.h"
#include "net/Resolver.h"
#include "net/SocketError.h"
#include "net/SocketOptions.h"

namespace net {

struct TcpServer::Core {
  Core(ExecuteHandler handler, ServerSettings settings)
      : onExecute(std::move(handler)),
        members(settings.members),
        ends(std::move(settings.report)),
        cap(settings.maxPerAddress) {}
  const ExecuteHandler onExecute;
  Members* const members;  // may be null
  EndLog ends;             // the lines for the admin go through its sink
  AddressCap cap;          // connections per host

  Flusher flusher{{kWriteTimeout, kMinWriteProgress}, {kMostBehind, kLongestBehind}};  // drains every outbox

  // Guards live, closing and deliverUntil; held for moments, before any
  // outbox's lock.
  Mutex liveMutex ACQUIRED_BEFORE(Outbox::mutex);
  std::condition_variable allGone;                        // signalled under liveMutex
  std::unordered_set<PeerThread*> live GUARDED_BY(liveMutex);
  bool closing GUARDED_BY(liveMutex) = false;             // no new connection may enter
  std::chrono::steady_clock::time_point deliverUntil GUARDED_BY(liveMutex);  // once closing

  // False once closing: that connection is to be closed at once.
  bool enter(PeerThread* thread) EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    if (closing) return false;
    live.insert(thread);
    return true;
  }
  void leave(PeerThread* thread) EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    live.erase(thread);
    if (live.empty()) allGone.notify_all();
  }
  bool shuttingDown() EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    return closing;
  }
  // Ends the reading of every connection at once, whatever a broadcast is
  // doing; their threads then hand their clients what is left for them,
  // until `until`. Returns how many.
  std::size_t shutDownAll(std::chrono::steady_clock::time_point until) EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    closing = true;
    deliverUntil = until;
    for (PeerThread* thread : live) thread->connection().stopReading();
    return live.size();
  }
  // Until when a connection that ends now hands over what is left for it;
  // none while the server is not closing.
  std::optional<std::chrono::steady_clock::time_point> deliveryDeadline() EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    if (!closing) return std::nullopt;
    return deliverUntil;
  }
  bool waitAllGone(std::chrono::steady_clock::time_point deadline) EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    while (!live.empty())
      if (lock.waitUntil(allGone, deadline) == std::cv_status::timeout) break;
    return live.empty();
  }
  std::size_t liveCount() EXCLUDES(liveMutex) {
    MutexLock lock(liveMutex);
    return live.size();
  }
  void joinMembers(const std::vector<PeerThread*>& accepted) {
    if (members) members->join(accepted);
  }
  void leaveMembers(PeerThread* thread) noexcept {
    if (members) members->leave(*thread);
  }
};

namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// One line for a connection thread that ends on an error nobody expected:
// its connection ends, the relay goes on.
void reportThreadEnd(const Report& report, const char* what) noexcept {
  tell(report, [what] { return std::string("a connection thread ended: ") + what; });
}

// What a failed receive says of the connection's end, when it says
// anything.
std::optional<EndReason> reasonOfError(int number) {
  if (number == errc::kConnectionReset || number == errc::kConnectionAborted) return EndReason::Reset;
  if (number == errc::kTimedOut) return EndReason::Vanished;
  return std::nullopt;
}

// Why a connection ended: its outbox's drop first (the relay's verdict, or
// the failed send that noticed the client gone), then what its thread saw,
// then the shutdown; else its client closed.
EndReason reasonOfEnd(const Outbox::Stop* stop, bool dropped, std::optional<EndReason> seen, bool closing) {
  if (dropped && stop) {
    if (stop->byProgressRule) return EndReason::NoProgress;
    if (stop->overBound) return EndReason::Behind;
    if (stop->sendError == ETIMEDOUT || stop->sendError == EHOSTUNREACH || stop->sendError == ENETUNREACH)
      return EndReason::Vanished;
    return stop->sendError != 0 ? EndReason::Reset : EndReason::NoMemory;
  }
  if (seen) return *seen;
  return closing ? EndReason::Shutdown : EndReason::ClosedByClient;
}

bool isOutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// What every accepted socket gets: lines out at once, a vanished client
// noticed (net/SocketOptions.h), and little of a flood parked in the kernel
// for a reader that cannot keep up (the rest waits in its outbox, where it
// counts against its sender's pace).
void configureAccepted(int fd) noexcept {
  sendAtOnce(fd);
  detectDeadPeer(fd);
  limitUnsent(fd, TcpServer::kUnsentLimit);
}

}  // namespace

bool ThreadMgrDefault::launch(std::function<void()> body) const {
  auto* heapBody = new (std::nothrow) std::function<void()>(std::move(body));
  if (!heapBody) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete heapBody;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackSize_);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, runBody, heapBody);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heapBody;
  return rc == 0;
}

TcpServer::TcpServer(const ThreadMgrDefault& threadMgr, ExecuteHandler onExecute, ServerSettings settings,
                     const ListenerCalls& calls)
    : threadMgr_(threadMgr), calls_(calls), core_(std::make_shared<Core>(std::move(onExecute), std::move(settings))) {}

const ListenerCalls& ListenerCalls::system() {
  static const ListenerCalls calls;
  return calls;
}

int ListenerCalls::accept(int listener) const { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int ListenerCalls::poll(pollfd& waiting, int timeoutMs) const { return ::poll(&waiting, 1, timeoutMs); }

void ListenerTrouble::report(const char* what) noexcept {
  if (reported_) return;
  reported_ = true;
  tell(sink_, [what] {
    return std::string("accepting connections failed (") + what + "); trying again every " +
           std::to_string(TcpServer::kAcceptRetryDelay.count()) + " ms";
  });
}

TcpServer::~TcpServer() {
  try {
    deactivate();
  } catch (const NetError&) {
    // Threads still running keep the core alive through their own share.
  }
}

void TcpServer::activate(const Endpoint& address) {
  const std::optional<SocketAddress> literal = literalAddress(address);
  if (!literal) throw SocketError(errorNumberFromErrno(EADDRNOTAVAIL));
  sockaddr_storage addr = literal->storage;
  socklen_t length = literal->length;
  Socket s = Socket::tcp(addr.ss_family);
  // Lets a restarted relay bind while the last run's connections linger in
  // TIME_WAIT; Linux still refuses a second live listener on the port.
  const int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr.ss_family == AF_INET6) {
    // "[::]" means IPv6 and IPv4 both, whatever the system's default.
    const int off = 0;
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (errno == EADDRINUSE) throw CouldNotBindSocket();
    throw SocketError::fromErrno(errno);
  }
  if (::listen(s.fd(), kListenBacklog) != 0) throw SocketError::fromErrno(errno);
  // Accepts that do not wait: the listener takes all that is pending, then
  // waits in poll (see acceptLoop()).
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  length = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listening_ = std::move(s);
  stopping_.store(false);
  {
    MutexLock lock(core_->liveMutex);
    core_->closing = false;
  }
  listener_ = std::thread([this] { acceptLoop(); });
}

// The listener's loop. It takes every connection the kernel has queued,
// with accepts that do not wait, before it starts any of their threads: a
// burst of connects then moves out of the kernel's queue at once, and the
// listener never waits behind thread creation (nor for any lock but a
// moment's). With nothing pending it waits in poll, which costs nothing.
// When accept or poll fails for want of descriptors or memory (or anything
// else throws), it serves what it has and pauses kAcceptRetryDelay before it
// tries again, with one line on stderr for the whole stretch: the
// connections left waiting stay in the kernel's queue meanwhile, and the
// loop never spins and never ends but at the shutdown.
void TcpServer::acceptLoop() {
  std::vector<Socket> accepted;
  ListenerTrouble trouble(core_->ends.report());
  for (;;) {
    Accepted result = Accepted::Failed;
    int failure = 0;
    try {
      result = acceptPending(accepted, failure);
      serve(accepted);
    } catch (const std::exception& e) {
      trouble.report(e.what());
      result = Accepted::Failed;
    }
    if (failure != 0) trouble.report(std::strerror(failure));
    accepted.clear();
    if (stopping_.load() || result == Accepted::ListenerGone) return;
    if (result == Accepted::AllPending) result = waitForConnection(trouble);
    if (result == Accepted::Failed) {
      std::this_thread::sleep_for(kAcceptRetryDelay);
    } else {
      trouble.clear();
    }
  }
}

// A connection, or the shutdown. Failed when the wait itself failed.
TcpServer::Accepted TcpServer::waitForConnection(ListenerTrouble& trouble) {
  pollfd waiting{listening_.fd(), POLLIN, 0};
  if (calls_.poll(waiting, -1) >= 0 || errno == EINTR) return Accepted::SomeLeft;
  trouble.report(std::strerror(errno));
  return Accepted::Failed;
}

// Accepts until nothing is pending, at most one backlog's worth, so that a
// stream of connects cannot keep the threads of the first ones waiting.
TcpServer::Accepted TcpServer::acceptPending(std::vector<Socket>& accepted, int& failure) {
  accepted.reserve(static_cast<std::size_t>(kListenBacklog));
  while (accepted.size() < static_cast<std::size_t>(kListenBacklog)) {
    const int fd = calls_.accept(listening_.fd());
    if (fd >= 0) {
      accepted.emplace_back(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Accepted::AllPending;
    if (err == EINVAL || err == EBADF) return Accepted::ListenerGone;
    if (isOutOfResources(err)) {
      failure = err;
      return Accepted::Failed;
    }
    // Anything else (a client that reset before it was accepted, EINTR)
    // concerns that one connection only.
  }
  return Accepted::SomeLeft;
}

// Starts a thread for each accepted connection, once all of them have
// joined the members: each gets every line sent from then on, whichever of
// their threads starts first. A connection over its host's cap, or that
// cannot be set up (no memory, no thread), is closed; the others go on.
void TcpServer::serve(std::vector<Socket>& accepted) {
  std::vector<PeerThread*> entered;
  entered.reserve(accepted.size());
  for (Socket& socket : accepted) {
    const PeerAddress peer = PeerAddress::of(socket.fd());
    if (!withinCap(socket, peer)) continue;
    if (PeerThread* thread = admit(socket, peer)) entered.push_back(thread);
  }
  try {
    core_->joinMembers(entered);
  } catch (const std::bad_alloc&) {
    for (PeerThread* thread : entered) end(thread);
    throw;
  }
  std::shared_ptr<Core> core = core_;
  for (PeerThread* thread : entered) {
    if (threadMgr_.launch([core, thread] { runPeer(core, thread); })) continue;
    // No thread for it (limits): this connection is closed, the rest go on.
    core_->leaveMembers(thread);
    end(thread);
  }
}

// False when the client's host has its most connections already: the
// connection is closed at once with a reset, on the listener, with no
// thread and no outbox made for it; the refusal is told once a stretch.
bool TcpServer::withinCap(Socket& socket, const PeerAddress& peer) {
  if (!peer.known()) return true;  // gone already: its thread finds out, uncounted
  const AddressCap::Admitted admitted = core_->cap.admit(peer.host);
  if (admitted == AddressCap::Admitted::Yes) return true;
  socket.closeReset();
  core_->ends.refused(peer, core_->cap.limit(), admitted == AddressCap::Admitted::FirstRefusal);
  return false;
}

// A new connection with its socket options and its outbox, entered in the
// live set; null when it was closed instead (shutting down, or no memory),
// its place under the cap given back.
PeerThread* TcpServer::admit(Socket& socket, const PeerAddress& peer) {
  configureAccepted(socket.fd());
  std::unique_ptr<PeerThread> thread;
  try {
    thread = std::make_unique<PeerThread>(std::move(socket), peer);
    auto outbox = core_->flusher.watch(thread->connection().fd());
    if (outbox) {
      thread->connection().attach(std::move(outbox));
      if (core_->enter(thread.get())) return thread.release();
    }
  } catch (const std::bad_alloc&) {
  }
  if (thread) {
    release(*core_, *thread);
    finish(*core_, thread.release());
  } else if (peer.known()) {
    core_->cap.release(peer.host);
  }
  return nullptr;
}

// The end of a connection that is no member: out of the live set, its
// outbox released, its socket closed, its objects freed.
void TcpServer::end(PeerThread* thread) noexcept {
  core_->leave(thread);
  release(*core_, *thread);
  finish(*core_, thread);
}

// Nothing more is written to the connection: the flusher forgets its outbox.
void TcpServer::release(Core& core, PeerThread& thread) noexcept {
  if (const auto& outbox = thread.connection().outbox()) core.flusher.release(*outbox);
}

// A drop of the relay's own is told, once the outbox is released (what it
// held then counts as unsent): `seen` is what the connection's thread saw
// end it.
void TcpServer::tellEnd(Core& core, PeerThread& thread, std::optional<EndReason> seen) noexcept {
  const std::shared_ptr<Outbox>& outbox = thread.connection().outbox();
  const Outbox::Stop stop = outbox ? outbox->howStopped() : Outbox::Stop{};
  const EndReason reason = reasonOfEnd(outbox ? &stop : nullptr, outbox && outbox->dropped(), seen, core.shuttingDown());
  if (toldWhenDropped(reason)) core.ends.dropped(thread.peer(), reason, stop.unsent);
}

// The last of a connection: its socket closed, its objects freed, its
// place under the cap given back.
void TcpServer::finish(Core& core, PeerThread* thread) noexcept {
  const PeerAddress peer = thread->peer();
  thread->connection().close();
  delete thread;
  if (peer.known()) core.cap.release(peer.host);
}

// A connection's thread serves its client, then leaves the members and the
// live set before it closes the socket: from then on no other thread can
// write to it. At the shutdown it first hands its client what is left for
// it. It notes the first reason its connection shows for its end. No
// exception leaves it.
void TcpServer::runPeer(const std::shared_ptr<Core>& core, PeerThread* thread) {
  TcpConnection& connection = thread->connection();
  std::optional<EndReason> seen;
  for (;;) {
    try {
      core->onExecute(*thread);
    } catch (const SocketError& e) {
      if (!seen) seen = reasonOfError(e.number());
      if (closesSocket(e.number())) connection.shutdown();
    } catch (const ConnectionClosedGracefully&) {
      // The client went away; the check below ends the thread.
    } catch (const MaxLineLengthExceeded&) {
      seen = EndReason::Overlong;
      break;
    } catch (const NetError&) {
      break;  // its connection ends
    } catch (const std::exception& e) {
      reportThreadEnd(core->ends.report(), e.what());  // any other error ends the thread at once
      seen = EndReason::Failed;
      break;
    } catch (...) {
      reportThreadEnd(core->ends.report(), "unknown exception");
      seen = EndReason::Failed;
      break;
    }
    if (!connection.connected()) break;
  }
  core->leaveMembers(thread);
  if (const auto until = core->deliveryDeadline()) connection.deliverAll(*until);
  release(*core, *thread);
  // Before it leaves the live set: the shutdown's last lines come after.
  tellEnd(*core, *thread, seen);
  core->leave(thread);
  finish(*core, thread);
}

void TcpServer::deactivate(std::chrono::milliseconds wait) {
  if (!active()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + wait;
  // No new connection is served from here on; the listener never waits for
  // a broadcast, so it ends at once.
  stopping_.store(true);
  listening_.shutdownBoth();
  core_->ends.shuttingDown(core_->shutDownAll(std::min(deadline, now + kDeliverTime)));
  listener_.join();
  listening_.close();
  const bool allGone = core_->waitAllGone(deadline);
  core_->ends.flush();
  if (!allGone) throw TerminateThreadTimeout();
}

std::size_t TcpServer::connectionCount() { return core_->liveCount(); }

}  // namespace net
