/*
 * Drives one end of a TCP connection with blocking socket calls, each receive guarded by a bounded
 * poll. The read methods all loop over receiveOnce, which appends to `received` and notes in end_
 * how the stream ended; after that nothing more is read. No read empties `received`, so they
 * return what has gathered over all calls, not just the new bytes.
 */
#include "tests/support/TestPeer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/support/Wait.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

TestPeer::TestPeer(const std::string& address, std::uint16_t port, int receiveBuffer, int maxSegment,
                   const std::string& source) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error(std::string("test peer: not an address literal: ") + address);
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both options are set before connect, because the window scale and the segment size are
  // announced in the handshake.
  if (fd_ >= 0 && receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (fd_ >= 0 && maxSegment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
  bool bound = true;
  if (fd_ >= 0 && !source.empty()) {
    addrinfo* local = nullptr;
    // Port 0 lets the kernel pick one. A source that cannot be bound leaves `bound` false, and
    // connect is not tried.
    bound = ::getaddrinfo(source.c_str(), "0", &hints, &local) == 0 && local &&
            ::bind(fd_, local->ai_addr, local->ai_addrlen) == 0;
    if (local) ::freeaddrinfo(local);
  }
  const bool connected = fd_ >= 0 && bound && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
  // Kept before the cleanup calls, which may change errno.
  const int error = errno;
  ::freeaddrinfo(found);
  if (!connected) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("test peer cannot connect: ") + std::strerror(error));
  }
}

// The moved-from peer is left with -1, so its destructor does not close the descriptor now owned
// here.
TestPeer::TestPeer(TestPeer&& other) noexcept
    : received(std::move(other.received)), fd_(std::exchange(other.fd_, -1)), end_(other.end_) {}

TestPeer::~TestPeer() { close(); }

std::uint16_t TestPeer::localPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void TestPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, which would end
    // the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("test peer cannot send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TestPeer::receiveOnce(std::chrono::milliseconds wait, std::size_t most) {
  if (end_ != End::Open) return false;
  // A timeout is not an end: true lets the calling loops go on until their own deadline.
  if (!readableWithin(fd_, wait)) return true;
  char chunk[kChunk];
  const ssize_t n = ::recv(fd_, chunk, std::min(most, sizeof chunk), 0);
  if (n > 0) {
    received.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  end_ = (n == 0) ? End::Eof : End::Reset;
  return false;
}

std::string TestPeer::readBytes(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // `count` is a total: with 10 bytes already in `received`, readBytes(4) returns all 10 without
  // touching the socket.
  while (received.size() < count && Clock::now() < deadline && receiveOnce(timeLeft(deadline))) {
  }
  return received;
}

std::string TestPeer::readBytesAndAnyExtra(std::size_t count, std::chrono::milliseconds after) {
  readBytes(count);
  return readFor(after);
}

TestPeer::End TestPeer::readToEnd(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && receiveOnce(timeLeft(deadline))) {
  }
  return end_;
}

std::string TestPeer::readFor(std::chrono::milliseconds quiet) {
  const auto deadline = Clock::now() + quiet;
  while (Clock::now() < deadline && receiveOnce(timeLeft(deadline))) {
  }
  return received;
}

void TestPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close, such as the destructor's, does nothing.
  fd_ = -1;
}

void TestPeer::resetClose() {
  // Linger on with zero seconds makes close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

}  // namespace testing_support
