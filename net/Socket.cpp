#include "net/Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/SocketError.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

int pollOnce(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n >= 0) return n;
    if (errno != EINTR) throw SocketError::fromErrno(errno);
  }
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// One send that does not wait: the bytes handed over, 0 when the socket has
// no room. Throws SocketError.
std::size_t sendSome(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) throw SocketError::fromErrno(errno);
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Socket Socket::tcp(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError::fromErrno(errno);
  return Socket(fd);
}

int Socket::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool Socket::waitReadable(std::chrono::milliseconds timeout) const {
  return pollOnce(fd_, POLLIN, timeout) > 0;
}

std::size_t Socket::receive(char* buffer, std::size_t capacity) const {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw SocketError::fromErrno(errno);
  }
}

std::size_t Socket::receiveNow(char* buffer, std::size_t capacity) const {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) throw SocketError::fromErrno(errno);
  }
}

std::size_t Socket::bytesWaiting() const noexcept {
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

void Socket::sendAll(std::string_view data, std::chrono::milliseconds timeout, std::size_t* sent) const {
  const auto deadline = Clock::now() + timeout;
  std::size_t handedOver = 0;
  if (sent) *sent = 0;
  while (handedOver < data.size()) {
    if (const std::size_t n = sendSome(fd_, data.substr(handedOver))) {
      handedOver += n;
      if (sent) *sent = handedOver;
      continue;
    }
    const auto left = until(deadline);
    if (left.count() <= 0 || pollOnce(fd_, POLLOUT, left) == 0) throw SocketError(errc::kTimedOut);
  }
}

void Socket::shutdownBoth() const noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::shutdownReading() const noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void Socket::shutdownWriting() const noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::closeOrderly() noexcept {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Bounded: a peer that keeps sending must not hold its owner here.
  char sink[4096];
  for (int i = 0; i < 64 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close();
}

void Socket::closeReset() noexcept {
  if (fd_ < 0) return;
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(release());
}

}  // namespace net
