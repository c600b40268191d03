#pragma once

// One socket descriptor and the calls made on it. Exactly one thread owns a
// Socket and may close it; any other thread may only call shutdownBoth(),
// which wakes the owner out of a wait without releasing the descriptor (so
// the number cannot be reused under the owner by some other connection).

#include <chrono>
#include <cstddef>
#include <string_view>

#include <sys/socket.h>

namespace net {

// Most bytes one receive takes from a socket, on either end of the chat: a
// relay's connection reading lines, the chat window's poll.
inline constexpr std::size_t kReceiveChunk = 32768;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new TCP socket of the address family (AF_INET or AF_INET6); throws
  // SocketError.
  static Socket tcp(int family = AF_INET);

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;

  // Waits until the socket is readable, shut down or closed by the peer.
  // A negative timeout waits without end. Returns false on time-out.
  bool waitReadable(std::chrono::milliseconds timeout) const;

  // One receive of at most `capacity` bytes; 0 means the peer closed (or the
  // socket was shut down). Throws SocketError.
  std::size_t receive(char* buffer, std::size_t capacity) const;

  // The same without waiting: 0 also when nothing has arrived.
  std::size_t receiveNow(char* buffer, std::size_t capacity) const;

  // Bytes that have arrived and wait to be received; 0 when it cannot tell.
  std::size_t bytesWaiting() const noexcept;

  // Hands all of `data` to the socket, in as many sends as it takes, within
  // `timeout` in all. Throws SocketError (10060 when the time runs out).
  // `sent`, when given, holds the count of bytes handed over, also when the
  // call throws: a caller can tell a send that failed before its first byte
  // from one that left a line cut short on the wire.
  void sendAll(std::string_view data, std::chrono::milliseconds timeout, std::size_t* sent = nullptr) const;

  // Wakes whoever waits on this socket: both directions shut down, which the
  // peer sees as an orderly end. Safe from any thread; never closes.
  void shutdownBoth() const noexcept;
  // Wakes a reader of this socket (its receive returns 0); nothing goes to
  // the peer. Safe from any thread.
  void shutdownReading() const noexcept;
  // The end of the stream, after the bytes already handed to the kernel.
  void shutdownWriting() const noexcept;

  // Orderly close by the owner: shut down sending, take what is still
  // queued (so the kernel answers with FIN, not a reset), then close.
  void closeOrderly() noexcept;

  // Close by the owner that ends the connection with a reset (SO_LINGER
  // {1, 0}): the kernel drops what is still queued for the peer at once
  // instead of holding it for a receiver that does not take it.
  void closeReset() noexcept;

  // Plain close by the owner.
  void close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace net
