#pragma once

// The relay's side of one client connection: lines in, bytes out.
//
// Reading is done by the connection's own thread only. Bytes go out either
// through its outbox (offer(): what the socket does not take at once waits
// there, see net/Outbox.h), which is how the relay's broadcast writes, or
// by write(), which waits for the socket (a simple handler's reply); a
// connection uses one of the two. Writes come from whichever thread
// broadcasts, while it holds the server's connection list, so they never
// overlap. A write that fails, or an outbox whose client does not take its
// bytes, stops all writing to the connection and wakes its thread, which
// still reads what the client had sent until then and then ends: such a
// connection is dropped, and its close is a reset. shutdown() may come from
// any thread; it ends reading and writing at once, and the close stays
// orderly. The descriptor is closed only by the owning thread, in close().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/LineInput.h"
#include "net/Outbox.h"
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

  // Hands whole lines to the socket behind what waits in the outbox, and
  // never waits (see Outbox::offer()). False when nothing more is written
  // to this connection.
  bool offer(std::span<const Chunk> chunks) {
    return outbox_ && outbox_->offer(chunks) != Outbox::Offered::Refused;
  }

  // The outbox writes go through (before the connection's thread starts).
  void attach(std::shared_ptr<Outbox> outbox) noexcept { outbox_ = std::move(outbox); }
  const std::shared_ptr<Outbox>& outbox() const noexcept { return outbox_; }
  int fd() const noexcept { return socket_.fd(); }

  // True until reading has ended: the peer's close noticed, the connection
  // shut down, or, after a failed write, what had arrived taken.
  bool connected() const noexcept { return socket_.valid() && !readEnded_.load() && !shutDown_.load(); }

  // No further writes; wakes the owner, which takes what the client had
  // sent so far and then sees the connection end. Any thread.
  void stopWriting() noexcept;

  // Ends reading and writing at once (the client sees an orderly end).
  // Any thread.
  void shutdown() noexcept;

  // Owner only, after no other thread can reach this connection any more
  // (its outbox released): a reset for a dropped client, so that its bytes
  // are let go at once; else the orderly close.
  void close() noexcept;

 private:
  // Kept out of line: its frame holds the receive buffer (see readLn).
  [[gnu::noinline]] void receiveInto();
  [[gnu::noinline]] void takeWhatArrived();
  bool writesStopped() const noexcept { return writesStopped_.load() || (outbox_ && outbox_->dropped()); }

  Socket socket_;
  WriteProgress writeRule_;
  LineInput input_;                         // owner thread only
  std::optional<std::size_t> arrivedLeft_;  // owner thread only: to take after writes stopped
  std::atomic<bool> readEnded_{false};      // set by the owner thread only
  std::atomic<bool> writesStopped_{false};
  std::atomic<bool> writeFailed_{false};  // write() gave up: the client is dropped
  std::atomic<bool> shutDown_{false};
  std::shared_ptr<Outbox> outbox_;  // set before other threads can reach it
};

}  // namespace net
