/*
 * Gives a test a listening TCP socket of its own on a numeric address, at a port the kernel picks.
 * The constructor resolves, binds and listens, then reads back the port; accept waits a bounded
 * time and wraps each connection in a TestPeer.
 */
#include "tests/support/TestListener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/Wait.h"

namespace testing_support {
namespace {

// Takes the error as a value because cleanup before the call may change errno.
[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

std::uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

TestListener::TestListener(const char* literal, int backlog, int receiveBuffer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric flags keep name lookups out of it, and port "0" asks the kernel for a free one.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(literal, "0", &hints, &found) != 0 || !found)
    throw std::invalid_argument(std::string("not an address literal: ") + literal);
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  // With this off, a listener on "::" takes IPv4 connections too.
  if (fd_ >= 0 && found->ai_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Set before listening, so that the window the peer offers is small from
  // the handshake on.
  bool ready = fd_ >= 0 && (receiveBuffer <= 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                                                                sizeof receiveBuffer) == 0);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ready = ready && ::bind(fd_, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  // Saved before freeaddrinfo and close, either of which may overwrite it.
  const int error = errno;
  ::freeaddrinfo(found);
  if (!ready) {
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    close();
    fail(std::string("test listener cannot listen on ") + literal, error);
  }
  port_ = portOf(bound);
}

TestListener::~TestListener() { close(); }

TestPeer TestListener::accept(std::chrono::milliseconds limit) const {
  // Waiting first keeps accept4 from blocking without bound when nobody connects.
  if (!readableWithin(fd_, limit)) throw std::runtime_error("no connection came");
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("test listener cannot accept", errno);
  return TestPeer::accepted(fd);
}

void TestListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so that the destructor after an explicit close does not close a
  // reused descriptor number.
  fd_ = -1;
}

}  // namespace testing_support
