/*
 * Plays the server's side of a connection with plain blocking sockets, so that a test can accept a
 * client, exchange bytes with it and end the connection in a chosen way. A listener binds to a
 * port picked by the kernel, and each accepted descriptor passes to an AcceptedPeer that owns it.
 * Waits for input turn a limit into one deadline and poll against it, so several partial receives
 * share the same allowance. Failed system calls become exceptions carrying the errno text, while
 * reads that end early just return what they have.
 */
#include "tests/client/TestListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace client_tests {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as waiting forever. Once the deadline
// has passed, the 0 still allows one look without waiting.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Also true when the peer has closed or reset, since poll() reports those too; the recv() that
// follows tells which. A failed poll counts as not readable.
bool waitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, millisecondsLeft(deadline)) > 0;
}

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

AcceptedPeer::~AcceptedPeer() { close(); }

void AcceptedPeer::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) fail("test listener cannot send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string AcceptedPeer::read(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::string received;
  char chunk[65536];
  while (received.size() < count && waitReadable(fd_, deadline)) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    // Whole chunks are kept, so the result can be longer than `count`.
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

std::string AcceptedPeer::readWithAnyExtra(std::size_t count, std::chrono::milliseconds after) const {
  std::string received = read(count);
  received += read(1, after);
  return received;
}

bool AcceptedPeer::seesOrderlyClose(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  char chunk[4096];
  while (waitReadable(fd_, deadline)) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A reset shows up as an error here and does not count as an orderly close.
    if (n < 0) return false;
  }
  return false;
}

void AcceptedPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, as when the destructor follows close() or reset().
  fd_ = -1;
}

void AcceptedPeer::reset() {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

TestListener::TestListener(const char* literal, int backlog, int receiveBuffer) {
  net::SocketAddress address = socketAddress(literal, 0);
  fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd_ >= 0 && address.family() == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Set before listening, so that the window the peer offers is small from
  // the handshake on.
  if (fd_ >= 0 && receiveBuffer > 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
    fail("test listener cannot size its receive buffer");
  if (fd_ < 0 || ::bind(fd_, address.get(), address.length) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    // close() may overwrite errno, so the cause is kept for the message. The descriptor is closed
    // by hand because the destructor does not run when a constructor throws.
    const int error = errno;
    close();
    errno = error;
    fail((std::string("test listener cannot listen on ") + literal).c_str());
  }
  port_ = ntohs(address.family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(address.get())->sin_port);
}

TestListener::~TestListener() { close(); }

AcceptedPeer TestListener::accept(std::chrono::milliseconds limit) const {
  if (!waitReadable(fd_, Clock::now() + limit)) throw std::runtime_error("no connection came");
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("test listener cannot accept");
  return AcceptedPeer(fd);
}

void TestListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// listener_ is declared first, so its port is known when filler_ is built. The connect succeeds
// although nobody accepts it, and it then occupies the queue.
SilentListener::SilentListener() : listener_(0), filler_({"127.0.0.1", listener_.port(), 2s}) {
  filler_.connect();
}

std::uint16_t unusedPort() {
  TestListener released;
  return released.port();
}

net::SocketAddress socketAddress(const char* literal, std::uint16_t port) {
  const auto address = net::literalAddress(net::endpointOf(literal, port));
  if (!address)
    throw std::invalid_argument(std::string("not an address literal: ") + literal);
  return *address;
}

}  // namespace client_tests
