#pragma once

// Plain loopback sockets for the clients that do not fit the pool: paced,
// trickling, stalled, one-shot and churning ones. Every socket is
// non-blocking and every wait is bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bench {

using Millis = std::chrono::milliseconds;

// Connects to 127.0.0.1:port within `limit`; the descriptor, or -1 (errno
// tells why). A non-zero receiveBuffer is set before connecting, so that a
// reader meant to fall behind fills up soon.
int connectLoopback(std::uint16_t port, Millis limit, int receiveBuffer = 0);

// Sends all of `bytes`, waiting for room at most `limit` in all; false on an
// error or when the time is up (part of the bytes may have gone).
bool sendAll(int fd, std::string_view bytes, Millis limit);

// What one receive found.
enum class Received { Data, Nothing, Ended };

// One receive of at most `size` bytes, waiting at most `wait` for data.
// `got` is the count on Data; Ended means end of stream or an error.
Received receiveSome(int fd, char* data, std::size_t size, Millis wait, std::size_t& got);

// Reads and drops whatever comes until the peer ends the stream or `limit`
// passes; true when it ended.
bool drainToEnd(int fd, Millis limit);

// The orderly end: our FIN, then what the peer still sends, up to its own
// end (bounded by `limit`), then close. True when the peer ended too.
bool closeOrderly(int fd, Millis limit);

// A close that sends a reset instead of a FIN.
void closeWithReset(int fd);

// The local port of a connected socket.
std::uint16_t localPortOf(int fd);

}  // namespace bench
