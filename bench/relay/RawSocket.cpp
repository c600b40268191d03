/*
 * Connects, sends, receives and closes on non-blocking loopback sockets, waiting in poll whenever
 * the kernel has nothing to give or no room. Each operation turns its limit into one deadline on
 * the steady clock at the start, so retries and partial transfers use up the same time instead of
 * starting it anew. The caller owns the descriptor from connectLoopback until one of the two
 * closing functions takes it.
 */
#include "bench/relay/RawSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bench/relay/LineFormat.h"

namespace bench {
namespace {

int remainingMs(std::int64_t deadlineNs) {
  const std::int64_t left = deadlineNs - nowNs();
  if (left <= 0) return 0;
  // Rounds up, so 0.4 ms left waits 1 ms rather than polling with 0; zero thus means the deadline
  // has passed. The cap keeps the value within an int.
  return static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 60'000));
}

std::int64_t deadlineAfter(Millis limit) {
  return nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
}

bool waitFor(int fd, short events, std::int64_t deadlineNs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, remainingMs(deadlineNs));
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the loop polls again with the time that is left, not the full limit.
    if (errno != EINTR) return false;
  }
}

}  // namespace

int connectLoopback(std::uint16_t port, Millis limit, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the only address we ever target
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EINPROGRESS && waitFor(fd, POLLOUT, deadlineAfter(limit))) {
    // A failed connect also makes the socket writable, so only SO_ERROR tells success from
    // refusal.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) return fd;
    errno = error;
  } else if (errno == EINPROGRESS) {
    errno = ETIMEDOUT;
  }
  // close may overwrite errno, which the caller reads for the reason.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

bool sendAll(int fd, std::string_view bytes, Millis limit) {
  const std::int64_t deadline = deadlineAfter(limit);
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and end the process instead
    // of returning false.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

Received receiveSome(int fd, char* data, std::size_t size, Millis wait, std::size_t& got) {
  got = 0;
  const std::int64_t deadline = deadlineAfter(wait);
  for (;;) {
    // Tried before any waiting, so data already there is returned even with a wait of zero.
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Received::Data;
    }
    if (n == 0) return Received::Ended;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Received::Ended;
    if (!waitFor(fd, POLLIN, deadline)) return Received::Nothing;
  }
}

bool drainToEnd(int fd, Millis limit) {
  const std::int64_t deadline = deadlineAfter(limit);
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    const int left = remainingMs(deadline);
    // Needed for a peer that never stops sending: each receive would find data, and the loop would
    // run past the limit.
    if (left == 0) return false;
    switch (receiveSome(fd, buffer, sizeof buffer, Millis(left), got)) {
      case Received::Ended: return true;
      case Received::Nothing: return false;
      case Received::Data: break;
    }
  }
}

// Shutting down only the writing side sends the FIN while reading goes on. Closing with unread
// data would make the kernel send a reset instead. The descriptor is closed whatever the result.
bool closeOrderly(int fd, Millis limit) {
  ::shutdown(fd, SHUT_WR);
  const bool ended = drainToEnd(fd, limit);
  ::close(fd);
  return ended;
}

void closeWithReset(int fd) {
  // Linger on with a time of zero makes close drop unsent data and send a reset.
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

std::uint16_t localPortOf(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

}  // namespace bench
