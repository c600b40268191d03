#include "net/TcpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/SocketError.h"

namespace net {

struct TcpServer::Core {
  explicit Core(ExecuteHandler handler) : onExecute(std::move(handler)) {}
  const ExecuteHandler onExecute;
  std::mutex listMutex;
  std::condition_variable listEmptied;  // signalled under listMutex
  std::vector<PeerThread*> list;        // guarded by listMutex; in order of acceptance
};

namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

bool isOutOfDescriptors(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The socket address of a literal, a zone ("%eth0") included; nothing is
// looked up.
sockaddr_storage socketAddressOf(const Endpoint& address, socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = address.kind == Endpoint::Kind::IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw SocketError(errorNumberFromErrno(EADDRNOTAVAIL));
  sockaddr_storage storage{};
  std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return storage;
}

}  // namespace

bool ThreadMgrDefault::launch(std::function<void()> body) const {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackSize_);
  auto* heapBody = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, runBody, heapBody);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heapBody;
  return rc == 0;
}

TcpServer::TcpServer(const ThreadMgrDefault& threadMgr, ExecuteHandler onExecute)
    : threadMgr_(threadMgr), core_(std::make_shared<Core>(std::move(onExecute))) {}

TcpServer::~TcpServer() {
  try {
    deactivate();
  } catch (const NetError&) {
    // Threads still running keep the core alive through their own share.
  }
}

void TcpServer::activate(const Endpoint& address) {
  socklen_t length = 0;
  sockaddr_storage addr = socketAddressOf(address, length);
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
  if (::listen(s.fd(), kListenQueue) != 0) throw SocketError::fromErrno(errno);
  length = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listening_ = std::move(s);
  stopping_.store(false);
  listener_ = std::thread([this] { listen(); });
}

void TcpServer::listen() {
  for (;;) {
    const int fd = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      serve(Socket(fd));
      continue;
    }
    const int err = errno;
    if (stopping_.load()) return;
    if (err == EINVAL || err == EBADF) return;  // the listening socket is gone
    // Out of descriptors: accept again once some are free, without spinning.
    if (isOutOfDescriptors(err)) std::this_thread::sleep_for(kAcceptRetryDelay);
  }
}

void TcpServer::serve(Socket socket) {
  auto* thread = new PeerThread(std::move(socket));
  {
    std::lock_guard lock(core_->listMutex);
    core_->list.push_back(thread);
  }
  std::shared_ptr<Core> core = core_;
  if (threadMgr_.launch([core, thread] { runPeer(core, thread); })) return;
  // No thread for it (limits): this connection is closed, the rest go on.
  {
    std::lock_guard lock(core_->listMutex);
    std::erase(core_->list, thread);
    if (core_->list.empty()) core_->listEmptied.notify_all();
  }
  thread->connection().closeOrderly();
  delete thread;
}

void TcpServer::runPeer(const std::shared_ptr<Core>& core, PeerThread* thread) {
  TcpConnection& connection = thread->connection();
  while (!thread->stopped()) {
    try {
      core->onExecute(*thread);
    } catch (const SocketError& e) {
      if (closesSocket(e.number())) connection.shutdown();
    } catch (const ConnectionClosedGracefully&) {
      // The client went away; the check below ends the thread.
    } catch (...) {
      break;  // any other error ends the thread at once
    }
    if (!connection.connected()) break;
  }
  {
    std::lock_guard lock(core->listMutex);
    std::erase(core->list, thread);
    if (core->list.empty()) core->listEmptied.notify_all();
  }
  connection.closeOrderly();
  delete thread;
}

void TcpServer::deactivate(std::chrono::milliseconds wait) {
  if (!active()) return;
  // No new connection is served from here on.
  stopping_.store(true);
  listening_.shutdownBoth();
  listener_.join();
  listening_.close();

  std::unique_lock lock(core_->listMutex);
  for (PeerThread* thread : core_->list) thread->connection().shutdown();
  const bool emptied = core_->listEmptied.wait_for(lock, wait, [&] { return core_->list.empty(); });
  if (!emptied) throw TerminateThreadTimeout();
}

TcpServer::LockedList TcpServer::lockList() {
  return LockedList(std::unique_lock(core_->listMutex), core_->list);
}

std::optional<TcpServer::LockedList> TcpServer::tryLockList() {
  std::unique_lock lock(core_->listMutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return LockedList(std::move(lock), core_->list);
}

std::size_t TcpServer::connectionCount() {
  std::lock_guard lock(core_->listMutex);
  return core_->list.size();
}

}  // namespace net
