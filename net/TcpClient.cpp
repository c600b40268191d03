#include "net/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "net/SocketError.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The worker's answer when its own wait ran out before the owner's did.
constexpr int kAttemptTimedOut = -1;

sockaddr_in addressOf(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // An address literal only: the chat never looks a name up.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    throw SocketError(errorNumberFromErrno(EADDRNOTAVAIL));
  return address;
}

void setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
    throw SocketError::fromErrno(errno);
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until a non-blocking connect on `fd` has an outcome. A shutdown by
// the owner ends the wait early (the socket then reports an error, which the
// owner ignores since it gave up first).
int awaitConnect(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, millisecondsUntil(deadline));
    if (n > 0) break;
    if (n == 0) return kAttemptTimedOut;
    if (errno != EINTR) return errorNumberFromErrno(errno);
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error == 0 ? 0 : errorNumberFromErrno(error);
}

// The whole job of the worker: 0 on success, else the error number.
int connectSocket(int fd, const sockaddr_in& address, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errorNumberFromErrno(errno);
  return awaitConnect(fd, deadline);
}

}  // namespace

// What the owner and the worker share about one attempt; `mutex_` guards
// `done_` and `result_`.
class TcpClient::Attempt {
 public:
  explicit Attempt(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point deadline() const noexcept { return deadline_; }

  void finish(int result) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      result_ = result;
    }
    doneChanged_.notify_all();
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  int result() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  void waitFor(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    doneChanged_.wait_for(lock, slice, [this] { return done_; });
  }

 private:
  const Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;  // guarded by mutex_
  int result_ = 0;     // guarded by mutex_
};

TcpClient::TcpClient(Settings settings) : settings_(std::move(settings)) {}

TcpClient::~TcpClient() {
  if (worker_.joinable()) abandonAttempt();
  socket_.closeOrderly();
}

void TcpClient::connect() {
  if (socket_.valid()) throw AlreadyConnected();
  input_.clear();
  startAttempt();
  try {
    waitForAttempt();
  } catch (...) {
    if (worker_.joinable()) abandonAttempt();
    throw;
  }
  finishAttempt();
}

void TcpClient::startAttempt() {
  const sockaddr_in address = addressOf(settings_.host, settings_.port);
  Socket socket = Socket::tcp();
  setNonBlocking(socket.fd(), true);
  attempt_ = std::make_shared<Attempt>(Clock::now() + settings_.connectTimeout);
  socket_ = std::move(socket);
  state_ = State::Connecting;
  // The worker gets the number of the socket, never the Socket itself.
  worker_ = std::thread([attempt = attempt_, fd = socket_.fd(), address, hook = antiFreeze_] {
    attempt->finish(connectSocket(fd, address, attempt->deadline()));
    if (hook) hook->wake();
  });
}

// Handlers may run nested in here (through the hook); they see the socket
// open and the state Connecting, so a nested connect() fails at once with
// AlreadyConnected and nothing nested closes the socket.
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

// Gives up on the attempt: the shutdown wakes the worker out of its wait; the
// descriptor is closed only after the worker is gone.
void TcpClient::abandonAttempt() {
  socket_.shutdownBoth();
  worker_.join();
  attempt_.reset();
  closeAfterFailure();
}

void TcpClient::finishAttempt() {
  worker_.join();
  const int result = attempt_->result();
  attempt_.reset();
  if (result == 0) {
    setNonBlocking(socket_.fd(), false);
    state_ = State::Connected;
    return;
  }
  closeAfterFailure();
  if (result == kAttemptTimedOut) throw ConnectTimedOut();
  throw SocketError(result);
}

void TcpClient::closeAfterFailure() noexcept {
  socket_.close();
  state_ = State::Closed;
}

std::size_t TcpClient::readFromStack(std::chrono::milliseconds wait) {
  if (!socket_.valid()) throw NotConnected();
  // While the worker still connects, the socket has nothing to give; it is
  // only looked at, never read.
  const bool readable = socket_.waitReadable(wait) && state_ == State::Connected;
  if (!readable) {
    if (antiFreeze_) antiFreeze_->runPendingEvents();
    return 0;
  }
  const std::size_t before = input_.size();
  input_.resize(before + protocol::kReceiveChunk);
  std::size_t received = 0;
  try {
    received = socket_.receive(input_.data() + before, protocol::kReceiveChunk);
  } catch (const SocketError& e) {
    input_.resize(before);
    // A reset leaves the socket open; the next poll looks again.
    if (e.number() == errc::kConnectionAborted || e.number() == errc::kShutDown) closeAfterFailure();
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
    if (sent > 0 || closesSocket(e.number())) closeAfterFailure();
    throw;
  }
}

}  // namespace net
