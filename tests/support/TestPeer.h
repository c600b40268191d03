#pragma once

// A plain TCP peer for tests, either end of a connection: one that connects
// to a port on 127.0.0.1 (or on another address literal, IPv4 or IPv6), or
// the accepted end a TestListener hands over. It reads with bounded waits,
// so that a broken program fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class TestPeer {
 public:
  enum class End { Open, Eof, Reset };

  // A non-zero receiveBuffer makes the kernel buffer small, for a peer
  // that is meant to stop reading and fill up soon. A small maxSegment
  // keeps the other end's send buffer small as well (the kernel sizes it in
  // segments): the other end then fills up after about 100 KB instead of
  // megabytes. Throws when the connect fails; what() says why ("Connection
  // refused").
  explicit TestPeer(std::uint16_t port, int receiveBuffer = 0, int maxSegment = 0)
      : TestPeer("127.0.0.1", port, receiveBuffer, maxSegment) {}
  // To an IPv4 or IPv6 literal: "127.0.0.1", "::1"; from the local address
  // `source` when one is given ("127.0.0.2": another host, to the relay).
  TestPeer(const std::string& address, std::uint16_t port, int receiveBuffer = 0, int maxSegment = 0,
           const std::string& source = {});
  // Takes over a connection a listener accepted; closes it when it goes.
  static TestPeer accepted(int fd) { return TestPeer(Accepted{fd}); }
  TestPeer(TestPeer&& other) noexcept;
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  void send(std::string_view bytes);

  // Reads until `count` bytes have arrived, the peer ends, or `limit` passes.
  std::string readBytes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The same, then whatever else arrives within `after`: compared with the
  // bytes expected, it also catches a line that came twice.
  std::string readBytesAndAnyExtra(std::size_t count, std::chrono::milliseconds after = std::chrono::milliseconds(200));

  // Reads until the connection ends (or `limit` passes); tells how it ended.
  End readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // One receive of what is there already (at most `most` bytes), without
  // waiting; false once the connection has ended.
  bool readAvailable(std::size_t most = kChunk) { return receiveOnce(std::chrono::milliseconds(0), most); }

  // Whatever arrives within `quiet`; used to show that nothing came.
  std::string readFor(std::chrono::milliseconds quiet);

  // Closes in an orderly way: the other end reads an end of stream.
  void close();
  // Closes with a reset instead of an orderly end.
  void resetClose();
  int fd() const { return fd_; }
  // This end's port, as the other end names it.
  std::uint16_t localPort() const;

  std::string received;  // everything read so far, in order

 private:
  static constexpr std::size_t kChunk = 65536;

  struct Accepted {
    int fd;
  };
  explicit TestPeer(Accepted connection) : fd_(connection.fd) {}
  // One bounded wait and receive; false when the connection ended.
  bool receiveOnce(std::chrono::milliseconds wait, std::size_t most = kChunk);

  int fd_ = -1;
  End end_ = End::Open;
};

}  // namespace testing_support
