#pragma once

// The relay's side of one client connection: lines in, bytes out.
//
// Reading is done by the connection's own thread only. Writing is done by
// whichever thread broadcasts, while it holds the server's connection list,
// so writes never overlap. A write that fails stops all writing to the
// connection and wakes its thread, which still reads what the client had
// sent until then and then ends. shutdown() may come from any thread; it
// ends reading and writing at once. The descriptor is closed only by the
// owning thread, in closeOrderly().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/LineInput.h"
#include "net/Socket.h"

namespace net {

// A write to a client waits for it as long as the client keeps reading: in
// every kWriteTimeout of the wait it has to take at least kMinWriteProgress
// bytes (or all that is outstanding). A client that stops reading, or takes
// only a trickle, fails its write after kWriteTimeout and is dropped; the
// rest of a broadcast waits for it at most once. A slow client that keeps
// reading sets the pace instead: the chat window takes up to 32 KiB every
// 300 ms, about 200 KiB in that time. A reader slower than 32 KiB/s cannot
// set the whole chat's pace.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};
inline constexpr std::size_t kMinWriteProgress = 64 * 1024;

class TcpConnection {
 public:
  explicit TcpConnection(Socket socket, WriteProgress writeRule = {kWriteTimeout, kMinWriteProgress})
      : socket_(std::move(socket)), writeRule_(writeRule) {}

  // The next line, waiting in the kernel as long as it takes. Empty text for
  // an empty line, and when the peer closed with part of a line buffered
  // (that part is dropped). Throws ConnectionClosedGracefully when the peer
  // closed with nothing buffered, MaxLineLengthExceeded, or SocketError.
  // After a failed write, the lines that had arrived by then still come,
  // and then the read ends as if the peer had closed.
  std::string readLn();

  // The next complete line already buffered, without touching the socket,
  // as a view that stays valid until the next read.
  std::optional<std::string_view> takeBufferedLine() { return input_.takeLineView(); }

  // Writes bytes as they are: whole lines, each with its terminator. Throws ConnectionClosedGracefully when the
  // connection is known to be closed or a write to it has failed before,
  // NotConnected when it has no socket, SocketError when the send fails or
  // the client stops taking bytes (see kMinWriteProgress); such a failure
  // stops writing first (see stopWriting()).
  void write(std::string_view bytes);

  // True until reading has ended: the peer's close noticed, the connection
  // shut down, or, after a failed write, what had arrived taken.
  bool connected() const noexcept { return socket_.valid() && !readEnded_.load() && !shutDown_.load(); }

  // No further writes; wakes the owner, which takes what the client had
  // sent so far and then sees the connection end. Any thread.
  void stopWriting() noexcept;

  // Ends reading and writing at once (the client sees an orderly end).
  // Any thread.
  void shutdown() noexcept;

  // Owner only, after no other thread can reach this connection any more.
  void closeOrderly() noexcept { socket_.closeOrderly(); }

 private:
  // Kept out of line: its frame holds the receive buffer (see readLn).
  [[gnu::noinline]] void receiveInto();
  [[gnu::noinline]] void takeWhatArrived();

  Socket socket_;
  WriteProgress writeRule_;
  LineInput input_;                         // owner thread only
  std::optional<std::size_t> arrivedLeft_;  // owner thread only: to take after writes stopped
  std::atomic<bool> readEnded_{false};      // set by the owner thread only
  std::atomic<bool> writesStopped_{false};
  std::atomic<bool> shutDown_{false};
};

}  // namespace net
