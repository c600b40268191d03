/*
 * Opens loopback TCP connections and drives them from epoll worker threads, which check and hash
 * the lines received and write out numbered lines on request. The calling thread runs the
 * handshakes through PendingConnects; a finished descriptor becomes a Client, whose index picks
 * the one Worker that serves it. From there readiness events lead to consume for incoming bytes
 * and to writeSome for a plan set by startSending. Progress is published in atomics, while line
 * assembly and sequence state have no lock and rely on that single worker. Workers keep raw
 * pointers to clients, so a client must outlive the worker it was handed to.
 */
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

void Client::noteBytes(std::size_t size, std::int64_t now) {
  // fetch_add returns the value before the addition, hence the second "+ size". The check and
  // store of completedNs below are two steps, which keeps the first time only because a single
  // thread feeds a client.
  const std::uint64_t total = bytes.fetch_add(size, std::memory_order_relaxed) + size;
  if (total >= expectedBytes.load(std::memory_order_relaxed) && completedNs.load() == 0) {
    completedNs.store(now);
  }
}

// Cuts the byte stream into lines, whatever the chunk borders. With 64-byte lines, a chunk of 100
// bytes gives one line handled in place and 36 bytes kept in partial_; the first 28 bytes of the
// next chunk complete that line. The line feed counts as part of the line.
void Client::consume(const char* data, std::size_t size, std::int64_t now, LineObserver* observer,
                     int worker) {
  noteBytes(size, now);
  while (size > 0) {
    const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - data) + 1 : size;
    if (partialLength_ == 0 && lf) {
      handleLine({data, take}, now, observer, worker);  // the common case: no copy
    } else {
      if (partialLength_ < partial_.size()) {
        const std::size_t room = partial_.size() - partialLength_;
        std::memcpy(partial_.data() + partialLength_, data, std::min(room, take));
      }
      // Grows by the full length even when the copy was cut short, so that an overlong line is
      // recognised at its line feed, counted once as malformed and dropped, and the next line
      // starts afresh.
      partialLength_ += take;
      if (lf) {
        if (partialLength_ <= partial_.size()) {
          handleLine({partial_.data(), partialLength_}, now, observer, worker);
        } else {
          malformed.fetch_add(1, std::memory_order_relaxed);
        }
        partialLength_ = 0;
      }
    }
    data += take;
    size -= take;
  }
}

// A line that does not parse adds to malformed and nothing else: it leaves the sequence, the hash,
// the line count and the observer untouched.
void Client::handleLine(std::string_view line, std::int64_t now, LineObserver* observer, int worker) {
  const auto id = parseLine(line);
  if (!id) {
    malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  checkSequence(*id);
  orderHash_.store(mixHash(orderHash_.load(std::memory_order_relaxed), *id), std::memory_order_relaxed);
  lines.fetch_add(1, std::memory_order_relaxed);
  lastLineNs.store(now, std::memory_order_relaxed);
  if (observer) observer->onLine(*this, *id, now, worker);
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

// Returns true when there is nothing more to write, be it that the plan is finished, its time is
// up or the socket failed; false asks to be called again at the next writable event.
bool Client::writeSome() {
  for (int round = 0; round < kWritesPerEvent; ++round) {
    if (pendingBegin_ == pending_.size()) {
      // Reached only when the whole batch has gone to the kernel, so linesSent lags behind
      // nextLine_ while a batch is under way.
      linesSent.store(nextLine_);
      const std::int64_t now = nowNs();
      // The stop time is looked at between batches only. A batch once formatted is sent to its
      // end, so the stream does not stop in the middle of a line. All lines of a batch carry the
      // same timestamp.
      if (nextLine_ >= plan_.lineCount || now >= plan_.stopNs) return true;
      const std::uint32_t batch = std::min<std::uint32_t>(kLinesPerWrite, plan_.lineCount - nextLine_);
      pending_.resize(std::size_t{batch} * kLineBytes);
      for (std::uint32_t i = 0; i < batch; ++i) {
        formatLine(pending_.data() + std::size_t{i} * kLineBytes, {plan_.sender, nextLine_++, now});
      }
      pendingBegin_ = 0;
    }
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

ClientPool::ClientPool(std::uint16_t port, int workers, LineObserver* observer)
    : ClientPool(std::vector<std::uint16_t>{port}, workers, observer) {}

ClientPool::ClientPool(std::vector<std::uint16_t> ports, int workers, LineObserver* observer)
    : ports_(std::move(ports)), workers_(std::make_unique<WorkerSet>(workers, observer)) {}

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
  const auto adopt = [&](int fd, bool clientReads) {
    // The index is the pool's size before the insertion, so numbering carries on across calls. The
    // heap allocation keeps the client's address fixed when the vector grows, which the pointer
    // held by epoll needs.
    clients_.push_back(std::make_unique<Client>(fd, static_cast<std::uint32_t>(clients_.size()), clientReads));
    clients_.back()->targetPort_ = peerPort(fd);
    workers_->of(*clients_.back()).add(*clients_.back());
    ++report.connected;
  };
  while (started < count && nowNs() < deadline) {
    for (std::size_t i = 0; i < batch && started < count; ++i, ++started) pending.start(nextPort(), reads, report);
    while (pending.size() > 0 && nowNs() < deadline) pending.collect(5, report, adopt);
    waitForAcceptedAll(deadline);
  }
  // With 100 wanted, 60 started and 3 of those unanswered at the deadline, this adds 3 + 40 = 43.
  // Connects that failed earlier are already counted and no longer pending.
  report.failed += pending.size() + (count - started);  // no answer within the limit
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
  const auto adopt = [&](int fd, bool reads) {
    clients_.push_back(std::make_unique<Client>(fd, static_cast<std::uint32_t>(clients_.size()), reads));
    clients_.back()->targetPort_ = peerPort(fd);
    // Runs on the calling thread before the worker knows the client, so the callback has finished
    // before any reply is read.
    onConnected(*clients_.back());
    workers_->of(*clients_.back()).add(*clients_.back());
    ++report.connected;
  };
  while (pending.size() > 0 && nowNs() < deadline) pending.collect(5, report, adopt);
  report.failed += pending.size();  // no answer within the limit
  report.seconds = static_cast<double>(nowNs() - start) / 1e9;
  return report;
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

// The plan fields are plain members that the worker reads, so they are set before watchWrites
// makes it look, and an earlier plan must have ended first. Empty pending_ with pendingBegin_ at 0
// makes the first writeSome format a fresh batch.
void ClientPool::startSending(Client& client, const BulkPlan& plan) {
  client.plan_ = plan;
  client.nextLine_ = 0;
  client.pending_.clear();
  client.pendingBegin_ = 0;
  client.sendDone.store(false);
  workers_->of(client).watchWrites(client);
}

// Sends from the calling thread on a non-blocking socket, so a full buffer returns false instead
// of waiting. Do not use it while a plan is running on the same client: the line could land inside
// one that writeSome has half written.
bool ClientPool::sendLine(Client& client, const LineId& id) {
  char line[kLineBytes];
  formatLine(line, id);
  const ssize_t sent = ::send(client.fd(), line, sizeof line, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(sizeof line)) return true;
  // A part-written line would garble the stream; with one 64-byte line on a
  // socket that is not full this does not happen, so treat it as a failure.
  return false;
}

}  // namespace bench
