#pragma once

// The relay's side of one client connection: lines in, bytes out.
//
// Reading is done by the connection's own thread only. Bytes go out through
// the connection's outbox alone (offer(): what the socket does not take at
// once waits there, see net/Outbox.h), from whichever thread broadcasts. An
// outbox whose client does not take its bytes, or whose send fails, stops
// all writing to the connection and wakes its thread, which still reads
// what the client had sent until then and then ends: such a connection is
// dropped, and its close is a reset. shutdown() may come from any thread;
// it ends reading and writing at once. The relay's own shutdown ends
// reading only (stopReading()); the owner then hands the client what its
// outbox still holds (deliverAll()), and closes with a reset if the client
// did not take it in time. The descriptor is closed only by the owning
// thread, in close().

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

// The progress rule of the relay's outboxes (net/ReceiverProgress.h): a
// client that holds bytes back has to take at least kMinWriteProgress of
// them in every kWriteTimeout, or all that is outstanding, or it is
// dropped. A slow client that keeps reading sets the pace of a flood
// instead: the chat window takes up to 32 KiB every 300 ms, about 200 KiB
// in that time. A reader slower than 32 KiB/s cannot set the whole chat's
// pace.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};
inline constexpr std::size_t kMinWriteProgress = 64 * 1024;

// How far behind the whole chat a relay connection may fall: a reader whose
// outbox holds more than kMostBehind of every sender's lines together
// (beyond what its kernel has taken), the oldest waiting longer than
// kLongestBehind, is dropped with a reset. A flood waits for a slow reader
// (each sender may have 48 KiB on its way, server/Broadcaster.h), so a few
// floods at once stay within the bytes, and the reader that sets the pace
// of many floods takes what it holds far sooner; one that cannot keep up
// with the whole chat stays behind, and goes before its senders would wait
// for it.
inline constexpr std::size_t kMostBehind = 256 * 1024;
inline constexpr std::chrono::milliseconds kLongestBehind{1000};

class TcpConnection {
 public:
  explicit TcpConnection(Socket socket) : socket_(std::move(socket)) {}

  // The next line, waiting in the kernel as long as it takes. Empty text for
  // an empty line, and when the peer closed with part of a line buffered
  // (that part is dropped). Throws ConnectionClosedGracefully when the peer
  // closed with nothing buffered, MaxLineLengthExceeded, or SocketError.
  // Once the outbox is dropped, the lines that had arrived by then still
  // come, and then the read ends as if the peer had closed.
  std::string readLn();

  // The next complete line already buffered, without touching the socket,
  // as a view that stays valid until the next read.
  std::optional<std::string_view> takeBufferedLine() { return input_.takeLineView(); }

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
  // shut down, or, once the outbox is dropped, what had arrived taken.
  bool connected() const noexcept { return socket_.valid() && !readEnded_.load() && !shutDown_.load(); }

  // Ends reading and writing at once. Any thread.
  void shutdown() noexcept;

  // Ends reading at once: the owner wakes and leaves, while what the outbox
  // holds still goes out (see deliverAll()). Any thread.
  void stopReading() noexcept;

  // Owner only, once no broadcast reaches the connection any more: waits
  // until the client's kernel has taken everything its outbox held, then
  // the end of the stream too, at most until `deadline`. False when the
  // client did not take it all in time (or was dropped): its close is then
  // a reset, never an end as if the stream were whole.
  bool deliverAll(std::chrono::steady_clock::time_point deadline) noexcept;

  // Owner only, after no other thread can reach this connection any more
  // (its outbox released): a reset for a dropped client, or one that did
  // not take what was left for it, so that its bytes are let go at once;
  // else the orderly close.
  void close() noexcept;

 private:
  // Kept out of line: its frame holds the receive buffer (see readLn).
  [[gnu::noinline]] void receiveInto();
  [[gnu::noinline]] void takeWhatArrived();
  bool dropped() const noexcept { return outbox_ && outbox_->dropped(); }
  bool handOverAll(std::chrono::steady_clock::time_point deadline) noexcept;

  Socket socket_;
  LineInput input_;                         // owner thread only
  std::optional<std::size_t> arrivedLeft_;  // owner thread only: to take after writes stopped
  std::atomic<bool> readEnded_{false};      // set by the owner thread only
  std::atomic<bool> shutDown_{false};
  bool undelivered_ = false;        // owner thread only: deliverAll() ran out of time
  std::shared_ptr<Outbox> outbox_;  // set before other threads can reach it
};

}  // namespace net
