#include "bench/relay/ClientPool.h"

#include "bench/relay/ProcStats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace bench {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLinesPerWrite = 512;
// Per readiness event, so that one busy socket cannot starve the others.
constexpr int kReadsPerEvent = 8;
constexpr int kWritesPerEvent = 16;
// Nothing wakes a worker that is waiting in epoll, so this also bounds how long an idle one takes
// to notice stop_.
constexpr int kEpollWaitMs = 10;

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

void setNoDelay(int fd) {
  // Our own clients must not add Nagle delays of their own to what the
  // target does.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the only address we ever target
  addr.sin_port = htons(port);
  return addr;
}

// The multiplication after the xor makes the result depend on order: the same lines in another
// sequence give a different hash. Sender 1 with seq 2 enters as 0x100000002, so the two numbers
// never overlap.
std::uint64_t mixHash(std::uint64_t hash, const LineId& id) {
  hash ^= (static_cast<std::uint64_t>(id.sender) << 32) | id.seq;
  return hash * 1099511628211ULL;
}

}  // namespace

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::noteBytes(std::uint64_t size, std::int64_t now) {
  const std::uint64_t total = bytes.fetch_add(size, std::memory_order_relaxed) + size;
  if (total >= expectedBytes.load(std::memory_order_relaxed) && completedNs.load() == 0) {
    completedNs.store(now);
  }
}

void Client::consume(const char* data, std::size_t size, std::int64_t now, LineObserver* observer,
                     int worker) {
  struct Sink {
    Client& client;
    std::int64_t now;
    LineObserver* observer;
    int worker;
    void line(const LineId& id) { client.handleLine(id, now, observer, worker); }
    void foreign() { client.malformed.fetch_add(1, std::memory_order_relaxed); }
  } sink{*this, now, observer, worker};
  const std::uint64_t delivered = reader_.consume(data, size, sink);
  if (delivered > 0) noteBytes(delivered, now);
  if (reader_.pongs() > 0 && !ready.load(std::memory_order_relaxed)) ready.store(true);
  answerPings();
}

void Client::handleLine(const LineId& id, std::int64_t now, LineObserver* observer, int worker) {
  checkSequence(id);
  orderHash_.store(mixHash(orderHash_.load(std::memory_order_relaxed), id), std::memory_order_relaxed);
  lines.fetch_add(1, std::memory_order_relaxed);
  lastLineNs.store(now, std::memory_order_relaxed);
  if (observer) observer->onLine(*this, id, now, worker);
}

// Each sender numbers its lines from 0; anything but the next number is a
// line lost, repeated or reordered on the way.
void Client::checkSequence(const LineId& id) {
  auto it = std::find_if(nextSeq_.begin(), nextSeq_.end(),
                         [&](const auto& entry) { return entry.first == id.sender; });
  if (it == nextSeq_.end()) {
    nextSeq_.emplace_back(id.sender, 0);
    it = nextSeq_.end() - 1;
  }
  if (id.seq != it->second) outOfOrder.fetch_add(1, std::memory_order_relaxed);
  // Resumes from the number just seen, so one gap counts once: 0, 1, 3, 4 gives one mismatch. A
  // swap costs more: 0, 2, 1, 3 gives three. A sender first heard at a number above 0 also counts
  // one.
  it->second = id.seq + 1;
}

bool Client::greet() {
  ready.store(!wire_.nats());
  const std::string_view greeting = wire_.greeting();
  if (greeting.empty()) return true;
  // A new socket's buffer takes these few hundred bytes whole.
  return ::send(fd_, greeting.data(), greeting.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting.size());
}

void Client::answerPings() {
  pongsOwed_ += reader_.takePings();
  if (pongsOwed_ == 0 && pongTail_.empty()) return;
  if (planned_ || planPosted_.load()) return;  // the plan's next batch takes them
  std::string out = pongTail_;
  for (; pongsOwed_ > 0; --pongsOwed_) out += nats::kPong;
  const ssize_t sent = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
  pongTail_ = out.substr(sent > 0 ? static_cast<std::size_t>(sent) : 0);  // tried again at the next read
}

bool Client::refill() {
  pending_.clear();
  pendingBegin_ = 0;
  pending_.insert(pending_.end(), pongTail_.begin(), pongTail_.end());
  pongTail_.clear();
  for (; pongsOwed_ > 0; --pongsOwed_) pending_.insert(pending_.end(), nats::kPong.begin(), nats::kPong.end());
  if (planPosted_.exchange(false)) {
    plan_ = postedPlan_;
    nextLine_ = 0;
    planned_ = true;
  }
  linesSent.store(nextLine_);
  const std::int64_t now = nowNs();
  if (planned_ && (nextLine_ >= plan_.lineCount || now >= plan_.stopNs)) planned_ = false;
  if (planned_) {
    const std::size_t frame = wire_.sendBytes();
    const std::uint32_t batch = std::min<std::uint32_t>(kLinesPerWrite, plan_.lineCount - nextLine_);
    const std::size_t begin = pending_.size();
    pending_.resize(begin + std::size_t{batch} * frame);
    for (std::uint32_t i = 0; i < batch; ++i) {
      wire_.formatSend(pending_.data() + begin + std::size_t{i} * frame, {plan_.sender, nextLine_++, now});
    }
  }
  return !pending_.empty();
}

bool Client::writeSome() {
  for (int round = 0; round < kWritesPerEvent; ++round) {
    if (pendingBegin_ == pending_.size() && !refill()) return true;
    const ssize_t sent = ::send(fd_, pending_.data() + pendingBegin_, pending_.size() - pendingBegin_,
                                MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      open.store(false);
      return true;
    }
    pendingBegin_ += static_cast<std::size_t>(sent);
  }
  return false;
}

// One epoll and the clients handed to it.
class Worker {
 public:
  Worker(LineObserver* observer, int index) : observer_(observer), index_(index) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    // Started last, because run() uses epoll_ at once.
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    stop_.store(true);
    // Joined before the epoll descriptor is closed, so the thread cannot wait on a closed or
    // reused number.
    thread_.join();
    ::close(epoll_);
  }

  void add(Client& client) {
    if (!client.reads()) return;  // a stalled reader is never looked at
    control(EPOLL_CTL_ADD, client, kReadEvents);
  }
  void watchWrites(Client& client) {
    if (client.reads()) {
      control(EPOLL_CTL_MOD, client, kReadEvents | EPOLLOUT);
    } else {
      // A client that does not read was never registered by add(), so it has to be added here;
      // modifying it would fail.
      control(EPOLL_CTL_ADD, client, EPOLLOUT);
    }
  }

 private:
  void control(int op, Client& client, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &client;
    ::epoll_ctl(epoll_, op, client.fd(), &event);
  }

  void run() {
    std::vector<char> buffer(kReadChunk);
    epoll_event events[256];
    while (!stop_.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(epoll_, events, 256, kEpollWaitMs);
      for (int i = 0; i < n; ++i) {
        auto& client = *static_cast<Client*>(events[i].data.ptr);
        if (events[i].events & EPOLLOUT) onWritable(client);
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(client, buffer);
      }
    }
  }

  // Write interest is dropped once writeSome is finished. The epoll is level-triggered, and a
  // socket with room in its buffer would otherwise wake the worker without pause.
  void onWritable(Client& client) {
    if (!client.writeSome()) return;
    client.sendDone.store(true);
    if (client.reads()) {
      control(EPOLL_CTL_MOD, client, kReadEvents);
    } else {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd(), nullptr);
    }
  }

  void onReadable(Client& client, std::vector<char>& buffer) {
    // epoll reports EPOLLHUP and EPOLLERR even when not asked for, so a client registered for
    // writing alone can get here. It must still not be read.
    if (!client.reads()) return;
    for (int round = 0; round < kReadsPerEvent; ++round) {
      const ssize_t got = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
      if (got > 0) {
        client.consume(buffer.data(), static_cast<std::size_t>(got), nowNs(), observer_, index_);
        // A short read means the socket was drained, which saves a recv that would end in EAGAIN.
        // Bytes or an EOF arriving later raise a new event.
        if (static_cast<std::size_t>(got) < buffer.size()) return;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0 && errno == EINTR) continue;
      client.open.store(false);  // EOF or error: nothing more will come
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd(), nullptr);
      return;
    }
  }

  LineObserver* observer_;
  int index_;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ClientPool::WorkerSet {
 public:
  WorkerSet(int count, LineObserver* observer) {
    for (int i = 0; i < std::max(1, count); ++i) workers.push_back(std::make_unique<Worker>(observer, i));
  }
  // With 4 workers, clients 1, 5 and 9 all belong to worker 1. The choice must stay the same for a
  // client's whole life, as its registration lives in that worker's epoll.
  Worker& of(const Client& client) { return *workers[client.index() % workers.size()]; }
  std::vector<std::unique_ptr<Worker>> workers;
};

ClientPool::ClientPool(std::uint16_t port, int workers, LineObserver* observer, Wire wire)
    : ClientPool(std::vector<std::uint16_t>{port}, workers, observer, wire) {}

ClientPool::ClientPool(std::vector<std::uint16_t> ports, int workers, LineObserver* observer, Wire wire)
    : ports_(std::move(ports)), wire_(wire), workers_(std::make_unique<WorkerSet>(workers, observer)) {}

ClientPool::~ClientPool() {
  workers_.reset();  // no worker touches a client after this
  clients_.clear();
}

namespace {

// The target's port of a connected socket.
std::uint16_t peerPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// Handshakes under way: descriptor -> whether the client will read.
class PendingConnects {
 public:
  PendingConnects() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~PendingConnects() {
    // Handshakes still open at the deadline were never handed over, so they are closed here.
    for (const auto& [fd, reads] : pending_) ::close(fd);
    ::close(epoll_);
  }
  std::size_t size() const { return pending_.size(); }

  // Starts one connect; false (and counted in the report) when it failed at once.
  bool start(std::uint16_t port, bool reads, ConnectReport& report) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++report.failed;
      return false;
    }
    setNoDelay(fd);
    const sockaddr_in addr = loopback(port);
    // A connect that succeeds at once takes the same path as one in progress: its socket is
    // already writable, so collect() reports it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ++(errno == ECONNREFUSED ? report.refused : report.failed);
      ::close(fd);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    pending_[fd] = reads;
    return true;
  }

  // Waits up to `waitMs` for handshakes to finish; each finished one goes to
  // `done(fd, reads)` and is no longer ours.
  template <class Done>
  void collect(int waitMs, ConnectReport& report, Done done) {
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_, events, 256, waitMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      int error = 0;
      // A socket becomes writable when the handshake fails as well as when it succeeds; SO_ERROR
      // tells which.
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      const bool reads = pending_[fd];
      pending_.erase(fd);
      if (error == 0) {
        done(fd, reads);
        continue;
      }
      ++(error == ECONNREFUSED ? report.refused : report.failed);
      ::close(fd);
    }
  }

 private:
  int epoll_;
  std::unordered_map<int, bool> pending_;
};

}  // namespace

// Connections are opened in small batches, and each batch waits until the
// target has taken the last one off its listen queue: a listener with a short
// backlog (ncat's, say) drops SYNs and final ACKs once the queue is full, and
// the clients would then wait for TCP's one-second retransmissions instead of
// measuring the target.
ConnectReport ClientPool::connect(std::size_t count, bool reads, double timeLimitSeconds,
                                  std::size_t batch) {
  ConnectReport report;
  const std::int64_t start = nowNs();
  const std::int64_t deadline = start + static_cast<std::int64_t>(timeLimitSeconds * 1e9);
  PendingConnects pending;
  std::size_t started = 0;
  const auto adoptOne = [&](int fd, bool clientReads) { adopt(fd, clientReads, report); };
  while (started < count && nowNs() < deadline) {
    for (std::size_t i = 0; i < batch && started < count; ++i, ++started) pending.start(nextPort(), reads, report);
    while (pending.size() > 0 && nowNs() < deadline) pending.collect(5, report, adoptOne);
    waitForAcceptedAll(deadline);
  }
  report.failed += pending.size() + (count - started);  // no answer within the limit
  waitForReady(deadline);
  report.seconds = static_cast<double>(nowNs() - start) / 1e9;
  return report;
}

ConnectReport ClientPool::connectAtOnceImpl(std::size_t count, double timeLimitSeconds,
                                            const std::function<void(Client&)>& onConnected) {
  ConnectReport report;
  const std::int64_t start = nowNs();
  const std::int64_t deadline = start + static_cast<std::int64_t>(timeLimitSeconds * 1e9);
  PendingConnects pending;
  for (std::size_t i = 0; i < count; ++i) pending.start(nextPort(), true, report);
  const auto adoptOne = [&](int fd, bool reads) { onConnected(adopt(fd, reads, report)); };
  while (pending.size() > 0 && nowNs() < deadline) pending.collect(5, report, adoptOne);
  report.failed += pending.size();  // no answer within the limit
  report.seconds = static_cast<double>(nowNs() - start) / 1e9;
  return report;
}

Client& ClientPool::adopt(int fd, bool reads, ConnectReport& report) {
  clients_.push_back(std::make_unique<Client>(fd, static_cast<std::uint32_t>(clients_.size()), reads, wire_));
  Client& client = *clients_.back();
  client.targetPort_ = peerPort(fd);
  if (!client.greet()) ++report.failed;
  workers_->of(client).add(client);
  ++report.connected;
  return client;
}

// A port whose queue length cannot be read counts as empty, so connecting goes on without this
// pacing. The poll limit ends the wait after 10000 sleeps of 50 µs, at least half a second, even
// if the queue never empties.
void ClientPool::waitForAcceptedAll(std::int64_t deadline) const {
  for (int polls = 0; nowNs() < deadline && polls < 10000; ++polls) {
    const bool empty = std::all_of(ports_.begin(), ports_.end(), [](std::uint16_t port) {
      const auto queued = acceptQueueLength(port);
      return !queued || *queued == 0;
    });
    if (empty) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// A reader that is not ready yet would miss lines the target sends before
// its subscription is in place; a client that never reads cannot tell.
void ClientPool::waitForReady(std::int64_t deadline) const {
  const auto ready = [](const auto& c) { return !c->reads() || c->ready.load() || !c->open.load(); };
  while (nowNs() < deadline && !std::all_of(clients_.begin(), clients_.end(), ready)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void ClientPool::startSending(Client& client, const BulkPlan& plan) {
  client.postedPlan_ = plan;
  client.sendDone.store(false);
  client.planPosted_.store(true);
  workers_->of(client).watchWrites(client);
}

bool ClientPool::sendLine(Client& client, const LineId& id) {
  char line[kLineBytes];
  const std::size_t size = wire_.sendBytes();
  wire_.formatSend(line, id);
  const ssize_t sent = ::send(client.fd(), line, size, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(size)) return true;
  // A part-written line would garble the stream; with one 64-byte line on a
  // socket that is not full this does not happen, so treat it as a failure.
  return false;
}

}  // namespace bench
