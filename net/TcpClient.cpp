#include "net/TcpClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "net/SocketError.h"
#include "net/ThreadSafety.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The worker's answer when its own wait ran out before the owner's did.
constexpr int kAttemptTimedOut = -1;

void setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
    throw SocketError::fromErrno(errno);
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// The outcome of a connect that has one (its socket polled ready): 0 when
// it connected, else the error number. A shutdown by the owner also ends
// the wait (the socket then reports an error, which nobody takes since the
// owner gave up first).
int connectOutcome(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error == 0 ? 0 : errorNumberFromErrno(error);
}

// A non-blocking stream socket of the family into `socket`: 0, else the
// error number (10047 where this machine has no such family).
int openNonBlocking(int family, Socket& socket) {
  try {
    socket = Socket::tcp(family);
    setNonBlocking(socket.fd(), true);
    return 0;
  } catch (const SocketError& e) {
    return e.number();
  }
}

bool isUsable(const SocketAddress& address) {
  return address.family() == AF_INET || address.family() == AF_INET6;
}

// Of the failures so far and the latest one, the one to report once every
// address has failed: a refusal is kept, since it says a host answered and
// nothing listens on the port (what a user can act on: start the relay,
// check the port), and an address that fails after it (of a family this
// network does not route, say) must not hide that. Otherwise the latest
// counts.
int moreTelling(int kept, int latest) { return kept == errc::kConnectionRefused ? kept : latest; }

// A connection that timed out is dead: the peer's host vanished (its
// acknowledgements stopped for longer than the dead-peer rule allows), or
// it took nothing for as long as a write waits. Keeping the socket would
// leave the window connected to nobody, telling "Already connected." to a
// user who tries again.
bool isDead(int number) { return number == errc::kTimedOut; }

// A failed receive that leaves nothing to read again: abort, shut down, a
// dead connection. A reset keeps the socket, and the next poll looks again.
bool receiveCloses(int number) {
  return number == errc::kConnectionAborted || number == errc::kShutDown || isDead(number);
}

// A failed send that leaves nothing to send on: abort, reset, shut down, a
// dead connection.
bool sendCloses(int number) { return closesSocket(number) || isDead(number); }

}  // namespace

// One connect attempt: what its worker is to do, and what the owner and the
// worker share while it runs. The target and the deadline are fixed at
// creation; `mutex_` guards the rest. The worker calls the hook's wake()
// under `mutex_` (lock order: this lock, then the hook's own), so that once
// abandon() has returned the hook is never touched again.
class TcpClient::Attempt {
 public:
  struct Target {
    std::vector<SocketAddress> addresses;      // a literal's one address, or
    std::string name;                          // a name to look up first,
    std::uint16_t port = 0;                    // with the port to give it,
    std::shared_ptr<const Resolver> resolver;  // by this resolver
    std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay;
  };

  Attempt(Target target, Clock::time_point deadline, AntiFreeze* hook)
      : target_(std::move(target)), deadline_(deadline), hook_(hook) {}
  Clock::time_point deadline() const noexcept { return deadline_; }

  // The worker's whole job.
  void run() {
    std::vector<SocketAddress> addresses = target_.addresses;
    if (target_.resolver) {
      const Resolution found = target_.resolver->resolve(target_.name, target_.port);
      if (found.status != 0) return finish(errorNumberFromLookup(found.status));
      addresses.clear();
      std::copy_if(found.addresses.begin(), found.addresses.end(), std::back_inserter(addresses), isUsable);
      if (addresses.empty()) return finish(errc::kNoData);
    }
    race(interleavedByFamily(addresses));
  }

  // Owner side.
  bool done() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return done_;
  }
  void waitFor(std::chrono::milliseconds slice) EXCLUDES(mutex_) {
    const auto until = Clock::now() + slice;
    MutexLock lock(mutex_);
    while (!done_ && lock.waitUntil(doneChanged_, until) == std::cv_status::no_timeout) {
    }
  }
  // After done(): 0 with the connected socket, or the error number.
  int takeOutcome(Socket& connected) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    connected = std::move(connected_);
    return result_;
  }
  // The owner gives up: no outcome is taken, the hook is never woken again,
  // and the sockets the worker waits on are shut down to wake it. They are
  // still open here: the worker withdraws each, under this lock, before it
  // closes it.
  void abandon() noexcept EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    abandoned_ = true;
    hook_ = nullptr;
    for (const int fd : waitingOn_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  class Racers;

  void race(const std::vector<SocketAddress>& addresses);

  // Makes `fd` one of the sockets the owner may shut down; false once
  // abandoned.
  bool publish(int fd) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (abandoned_) return false;
    waitingOn_.push_back(fd);
    return true;
  }
  void withdraw(int fd) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    waitingOn_.erase(std::remove(waitingOn_.begin(), waitingOn_.end(), fd), waitingOn_.end());
  }

  // The outcome, for the owner. When the owner has given up it is dropped:
  // a connected socket then closes on the way out, still the worker's own.
  void finish(int result, Socket connected = Socket()) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (abandoned_) return;
    done_ = true;
    result_ = result;
    connected_ = std::move(connected);
    doneChanged_.notify_all();
    if (hook_) hook_->wake();
  }

  const Target target_;
  const Clock::time_point deadline_;
  // Guards what the owner and the worker share: the outcome, the hook and
  // the sockets being waited on. The only lock of the chat connection.
  Mutex mutex_;
  std::condition_variable doneChanged_;                // signalled under mutex_
  AntiFreeze* hook_ GUARDED_BY(mutex_);                // the owner's, null once abandoned
  std::vector<int> waitingOn_ GUARDED_BY(mutex_);      // the sockets the worker waits on
  bool abandoned_ GUARDED_BY(mutex_) = false;
  bool done_ GUARDED_BY(mutex_) = false;
  int result_ GUARDED_BY(mutex_) = 0;
  Socket connected_ GUARDED_BY(mutex_);                // the connection, until the owner takes it
};

// The worker's connects that wait for their outcome, in the order started,
// each on a socket published to the attempt. A socket leaves the race
// (withdrawn, then closed) when its connect fails, when another one wins,
// or when the race ends; the winner is withdrawn and handed on.
class TcpClient::Attempt::Racers {
 public:
  // start()'s answer once the owner has given up.
  static constexpr int kGivenUp = -2;

  explicit Racers(Attempt& attempt) : attempt_(attempt) {}
  ~Racers() {
    for (const Socket& socket : sockets_) attempt_.withdraw(socket.fd());
  }
  Racers(const Racers&) = delete;
  Racers& operator=(const Racers&) = delete;

  bool empty() const noexcept { return sockets_.empty(); }

  // Starts a connect to `address`: 0 once it waits, else the error number
  // of a failure at once, or kGivenUp.
  int start(const SocketAddress& address) {
    Socket socket;
    if (const int failed = openNonBlocking(address.family(), socket)) return failed;
    if (!attempt_.publish(socket.fd())) return kGivenUp;
    if (::connect(socket.fd(), address.get(), address.length) != 0 && errno != EINPROGRESS && errno != EINTR) {
      const int failed = errorNumberFromErrno(errno);
      attempt_.withdraw(socket.fd());
      return failed;
    }
    sockets_.push_back(std::move(socket));
    return 0;
  }

  // Waits until `until` for outcomes. A connection made comes back (the
  // first one started, should several be made at once); each connect that
  // failed leaves the race, its error folded into `failure`, and sets
  // `anyFailed`.
  Socket await(Clock::time_point until, int& failure, bool& anyFailed) {
    std::vector<pollfd> polled;
    for (const Socket& socket : sockets_) polled.push_back({socket.fd(), POLLOUT, 0});
    const int ready = ::poll(polled.data(), polled.size(), millisecondsUntil(until));
    const int pollError = ready < 0 ? errno : 0;
    if (ready == 0 || pollError == EINTR) return Socket();
    std::vector<int> outcomes;  // a poll that failed fails them all
    for (const pollfd& p : polled)
      outcomes.push_back(pollError != 0 ? errorNumberFromErrno(pollError)
                         : p.revents == 0 ? kWaiting
                                          : connectOutcome(p.fd));
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (outcomes[i] == 0) return take(i);
    for (const int outcome : outcomes) {
      if (outcome == kWaiting) continue;
      failure = moreTelling(failure, outcome);
      anyFailed = true;
    }
    for (std::size_t i = outcomes.size(); i-- > 0;)
      if (outcomes[i] != kWaiting) take(i);  // and close
    return Socket();
  }

 private:
  static constexpr int kWaiting = -3;

  Socket take(std::size_t index) {
    Socket socket = std::move(sockets_[index]);
    sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(index));
    attempt_.withdraw(socket.fd());
    return socket;
  }

  Attempt& attempt_;
  std::vector<Socket> sockets_;
};

// Starts the addresses one after another, the next once those started have
// not answered within the attempt delay, or at once when one fails; the
// first connection made wins. When all have failed, the most telling
// failure counts; when the deadline comes first, the attempt timed out.
void TcpClient::Attempt::race(const std::vector<SocketAddress>& addresses) {
  Racers racers(*this);
  int failure = 0;
  std::size_t next = 0;
  auto nextStart = Clock::now();
  while (next < addresses.size() || !racers.empty()) {
    if (Clock::now() >= deadline_) return finish(kAttemptTimedOut);
    const bool more = next < addresses.size();
    if (more && (racers.empty() || Clock::now() >= nextStart)) {
      const int started = racers.start(addresses[next++]);
      if (started == Racers::kGivenUp) return;
      if (started != 0) failure = moreTelling(failure, started);
      nextStart = started == 0 ? Clock::now() + target_.attemptDelay : Clock::now();
      continue;
    }
    bool anyFailed = false;
    Socket connected = racers.await(more ? std::min(nextStart, deadline_) : deadline_, failure, anyFailed);
    if (connected.valid()) return finish(0, std::move(connected));
    if (anyFailed) nextStart = Clock::now();
  }
  finish(failure);
}

TcpClient::Settings::Settings(Endpoint where, std::chrono::milliseconds limit,
                              std::shared_ptr<const Resolver> lookup)
    : address(std::move(where)), connectTimeout(limit), resolver(std::move(lookup)) {}

TcpClient::Settings::Settings(std::string host, std::uint16_t port, std::chrono::milliseconds limit)
    : Settings(endpointOf(std::move(host), port), limit) {}

TcpClient::TcpClient(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.resolver) settings_.resolver = systemResolver();
}

TcpClient::~TcpClient() {
  if (attempt_) abandonAttempt();
  socket_.closeOrderly();
}

void TcpClient::connect() {
  if (connected()) throw AlreadyConnected();
  input_.clear();
  startAttempt();
  try {
    waitForAttempt();
  } catch (...) {
    if (attempt_) abandonAttempt();
    throw;
  }
  finishAttempt();
}

void TcpClient::startAttempt() {
  Attempt::Target target;
  if (settings_.address.kind == Endpoint::Kind::Name) {
    target.name = settings_.address.host;
    target.port = settings_.address.port;
    target.resolver = settings_.resolver;
  } else {
    // A literal needs no lookup; one that does not parse (a zone this
    // machine lacks) fails the attempt before any thread starts.
    const std::optional<SocketAddress> address = literalAddress(settings_.address);
    if (!address) {
      state_ = State::Closed;
      throw SocketError(errorNumberFromErrno(EADDRNOTAVAIL));
    }
    target.addresses.push_back(*address);
  }
  target.attemptDelay = settings_.attemptDelay;
  auto attempt = std::make_shared<Attempt>(std::move(target), Clock::now() + settings_.connectTimeout, antiFreeze_);
  // The worker holds its own share of the attempt and nothing of ours.
  worker_ = std::thread([attempt] { attempt->run(); });
  attempt_ = std::move(attempt);
  state_ = State::Connecting;
}

// Handlers may run nested in here (through the hook); they see the state
// Connecting, so a nested connect() fails at once with AlreadyConnected and
// nothing nested touches the attempt.
void TcpClient::waitForAttempt() {
  while (!attempt_->done()) {
    const auto left = attempt_->deadline() - Clock::now();
    if (left <= Clock::duration::zero()) {
      abandonAttempt();
      throw ConnectTimedOut();
    }
    const auto slice = std::min(kAntiFreezeSlice, std::chrono::ceil<std::chrono::milliseconds>(left));
    if (!antiFreeze_) {
      attempt_->waitFor(slice);
    } else if (!antiFreeze_->runEventsFor(slice)) {
      abandonAttempt();
      throw ConnectTimedOut();
    }
  }
}

// Gives up on the attempt without waiting for the worker (see TcpClient.h):
// it may be inside a lookup that nothing can cut short.
void TcpClient::abandonAttempt() noexcept {
  attempt_->abandon();
  worker_.detach();
  attempt_.reset();
  state_ = State::Closed;
}

// The worker has finished and only has to return, so the join is short.
void TcpClient::finishAttempt() {
  worker_.join();
  Socket connected;
  const int result = attempt_->takeOutcome(connected);
  attempt_.reset();
  state_ = State::Closed;
  if (result == kAttemptTimedOut) throw ConnectTimedOut();
  if (result != 0) throw SocketError(result);
  setNonBlocking(connected.fd(), false);
  sendAtOnce(connected.fd());
  detectDeadPeer(connected.fd(), settings_.deadPeerRule);
  socket_ = std::move(connected);
  state_ = State::Connected;
}

void TcpClient::closeAfterFailure() noexcept {
  socket_.close();
  state_ = State::Closed;
}

std::size_t TcpClient::readFromStack(std::chrono::milliseconds wait) {
  if (!connected()) throw NotConnected();
  // While the worker still connects there is no socket here yet: the poll
  // takes its time and finds nothing.
  if (state_ == State::Connecting) std::this_thread::sleep_for(wait);
  const bool readable = state_ == State::Connected && socket_.waitReadable(wait);
  if (!readable) {
    if (antiFreeze_) antiFreeze_->runPendingEvents();
    return 0;
  }
  const std::size_t before = input_.size();
  input_.resize(before + kReceiveChunk);
  std::size_t received = 0;
  try {
    received = socket_.receive(input_.data() + before, kReceiveChunk);
  } catch (const SocketError& e) {
    input_.resize(before);
    if (receiveCloses(e.number())) closeAfterFailure();
    throw;
  }
  input_.resize(before + received);
  if (received == 0) {
    socket_.closeOrderly();
    state_ = State::Closed;
    throw ConnectionClosedGracefully();
  }
  return received;
}

void TcpClient::readBuffer(char* buffer, std::size_t count) {
  count = std::min(count, input_.size());
  std::copy_n(input_.data(), count, buffer);
  input_.erase(0, count);
}

void TcpClient::writeLn(std::string_view text) {
  switch (state_) {
    case State::NeverConnected: throw NotConnected();
    case State::Closed: throw ConnectionClosedGracefully();
    case State::Connecting: throw SocketError(errc::kNotConnected);
    case State::Connected: break;
  }
  std::size_t sent = 0;
  try {
    socket_.sendAll(protocol::withTerminator(text), settings_.writeTimeout, &sent);
  } catch (const SocketError& e) {
    // Bytes already handed over cannot be taken back: a stream left mid-line
    // would glue the next line onto the fragment. Closing lets the relay drop
    // the unterminated rest.
    if (sent > 0 || sendCloses(e.number())) closeAfterFailure();
    throw;
  }
}

}  // namespace net
