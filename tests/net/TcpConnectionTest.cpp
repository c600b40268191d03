// A relay-side connection over a socket pair: how reads end, and how its
// outbox refuses once the connection is closed or its peer stops reading.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/SocketError.h"
#include "net/TcpConnection.h"
#include "protocol/Protocol.h"
#include "tests/support/Chunks.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::offerText;
using testing_support::waitUntil;

// A connection with its outbox, as the relay makes them, over a socket
// pair; its flusher gives up on a peer that takes nothing for 200 ms.
class ConnectionOverPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    connection = std::make_unique<net::TcpConnection>(net::Socket(fds[0]));
    connection->attach(flusher.watch(fds[0]));
    ASSERT_TRUE(connection->outbox());
    peer = fds[1];
  }
  void TearDown() override {
    if (connection->outbox()) flusher.release(*connection->outbox());
    connection.reset();
    if (peer >= 0) ::close(peer);
  }
  void peerSends(const std::string& bytes) {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void peerCloses() {
    ::close(peer);
    peer = -1;
  }
  std::string peerReceivesNow() {
    char chunk[256];
    const ssize_t n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
    return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
  }
  bool dropped() { return waitUntil([&] { return connection->outbox()->dropped(); }, 10s); }

  net::Flusher flusher{{200ms, net::kMinWriteProgress}};
  std::unique_ptr<net::TcpConnection> connection;
  int peer = -1;
};

TEST_F(ConnectionOverPair, ReadsLinesAndLeavesTheRestBuffered) {
  peerSends("first\r\nsec");
  EXPECT_EQ(connection->readLn(), "first");
  EXPECT_FALSE(connection->takeBufferedLine().has_value());
  peerSends("ond\n");
  EXPECT_EQ(connection->readLn(), "second");
}

TEST_F(ConnectionOverPair, PeerCloseWithNothingBufferedIsAGracefulClose) {
  peerCloses();
  try {
    connection->readLn();
    FAIL() << "read after the peer's close returned";
  } catch (const net::ConnectionClosedGracefully& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  EXPECT_FALSE(connection->connected());
}

TEST_F(ConnectionOverPair, PeerCloseMidLineDropsThePartialLine) {
  peerSends("complete\npartial");
  peerCloses();
  EXPECT_EQ(connection->readLn(), "complete");
  EXPECT_EQ(connection->readLn(), "");  // the unterminated rest is dropped
  EXPECT_FALSE(connection->connected());
  EXPECT_THROW(connection->readLn(), net::ConnectionClosedGracefully);
}

TEST_F(ConnectionOverPair, ShutdownFromAnotherThreadWakesABlockedRead) {
  auto reader = std::async(std::launch::async, [&] {
    try {
      connection->readLn();
      return std::string("returned");
    } catch (const net::NetError& e) {
      return std::string(e.what());
    }
  });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "read did not wait";
  connection->shutdown();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "shutdown did not wake the reader";
  EXPECT_EQ(reader.get(), "Connection Closed Gracefully.");
}

TEST_F(ConnectionOverPair, AnOfferGoesOutAsItIs) {
  EXPECT_TRUE(offerText(*connection, protocol::withTerminator("name> hi")));
  EXPECT_EQ(peerReceivesNow(), "name> hi\r\n");
}

TEST_F(ConnectionOverPair, AnOfferAfterShutdownIsRefusedAndSendsNothing) {
  connection->shutdown();
  EXPECT_FALSE(offerText(*connection, "late\r\n"));
  EXPECT_EQ(peerReceivesNow(), "");
}

TEST_F(ConnectionOverPair, APeerThatStopsReadingIsDroppedAndRefusedFromThenOn) {
  EXPECT_TRUE(offerText(*connection, std::string(1 << 20, 'x')));  // far more than the pair buffers
  EXPECT_TRUE(dropped()) << "a peer that takes nothing was kept";
  EXPECT_FALSE(offerText(*connection, "late\r\n"));
}

// A send that fails (the peer has gone) drops the connection: nothing more
// is written; the lines that had arrived before are still read, by the
// usual rules.
TEST_F(ConnectionOverPair, AfterAFailedSendTheLinesThatHadArrivedAreStillRead) {
  peerSends("one\ntwo\r\nhalf");
  peerCloses();
  EXPECT_FALSE(offerText(*connection, "to a peer that has gone\r\n"));
  EXPECT_FALSE(offerText(*connection, "again\r\n"));
  EXPECT_EQ(connection->readLn(), "one");
  EXPECT_EQ(connection->readLn(), "two");
  EXPECT_EQ(connection->readLn(), "");  // the unterminated rest is dropped
  EXPECT_THROW(connection->readLn(), net::ConnectionClosedGracefully);
  EXPECT_FALSE(connection->connected());
}

// A peer that stops reading is dropped; it may still be there, but its
// connection ends: what it had sent is read, and then the read ends instead
// of waiting for more.
TEST_F(ConnectionOverPair, AfterADropTheReadEndsOnceWhatHadArrivedIsTaken) {
  peerSends("sent before\n");
  offerText(*connection, std::string(1 << 20, 'x'));
  ASSERT_TRUE(dropped());
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    try {
      for (;;) lines.push_back(connection->readLn());
    } catch (const net::ConnectionClosedGracefully&) {
    }
    return lines;
  });
  if (reading.wait_for(10s) != std::future_status::ready) {
    connection->shutdown();  // lets the reader go
    FAIL() << "the read waits on a dropped connection";
  }
  EXPECT_EQ(reading.get(), std::vector<std::string>{"sent before"});
}

TEST(ConnectionWithoutAnOutbox, RefusesEveryOffer) {
  net::TcpConnection empty{net::Socket()};
  EXPECT_FALSE(offerText(empty, "x\r\n"));
}

// A relay-side socket and its client over loopback TCP, with buffers set
// small and fixed (no growing), so that a write soon has to wait for the
// client to read.
std::pair<net::Socket, int> loopbackPair(int relaySendBuffer, int clientReceiveBuffer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int relaySide = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ::setsockopt(relaySide, SOL_SOCKET, SO_SNDBUF, &relaySendBuffer, sizeof relaySendBuffer);
  return {net::Socket(relaySide), client};
}

// A relay-side connection over loopback, with its outbox watched by a
// flusher of `rule`; released before the socket closes.
class LoopbackConnection {
 public:
  LoopbackConnection(net::WriteProgress rule, int relaySendBuffer, int clientReceiveBuffer) : flusher_(rule) {
    auto [relaySide, client] = loopbackPair(relaySendBuffer, clientReceiveBuffer);
    client_ = client;
    connection_ = std::make_unique<net::TcpConnection>(std::move(relaySide));
    connection_->attach(flusher_.watch(connection_->fd()));
  }
  ~LoopbackConnection() {
    if (connection_->outbox()) flusher_.release(*connection_->outbox());
    connection_.reset();
    ::close(client_);
  }
  net::TcpConnection& connection() { return *connection_; }
  int client() const { return client_; }
  bool dropped() const { return connection_->outbox() && connection_->outbox()->dropped(); }

 private:
  net::Flusher flusher_;
  std::unique_ptr<net::TcpConnection> connection_;
  int client_ = -1;
};

// How a client reads what the relay writes to it.
struct Reader {
  const char* name;
  std::size_t bytesPerRead;  // 0: never reads
  std::chrono::milliseconds every;
  bool keptUp;  // every byte is to arrive; otherwise the client is to be dropped
};

void PrintTo(const Reader& r, std::ostream* os) { *os << r.name; }

class OfferToAReader : public ::testing::TestWithParam<Reader> {};

// The relay waits for a client as long as the client keeps taking bytes
// (the chat window takes at most 32 KiB every 300 ms, far more than 64 KiB
// in 2 s); one that takes almost nothing while bytes wait is dropped. The
// offer here is much more than both buffers hold, so most of it waits.
TEST_P(OfferToAReader, WaitsForAReaderThatKeepsReadingAndDropsOneThatDoesNot) {
  const Reader r = GetParam();
  LoopbackConnection relaySide({net::kWriteTimeout, net::kMinWriteProgress}, 64 * 1024, 64 * 1024);
  const std::string big(640 * 1024, 'x');
  ASSERT_TRUE(offerText(relaySide.connection(), big));
  std::string chunk(std::max<std::size_t>(r.bytesPerRead, 1), '\0');
  std::size_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (taken < big.size() && !relaySide.dropped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(r.every);
    if (r.bytesPerRead == 0) continue;
    const ssize_t n = ::recv(relaySide.client(), chunk.data(), r.bytesPerRead, MSG_DONTWAIT);
    if (n > 0) taken += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(!relaySide.dropped(), r.keptUp);
  if (r.keptUp) {
    EXPECT_EQ(taken, big.size()) << "not every byte arrived";
  }
}

INSTANTIATE_TEST_SUITE_P(Paces, OfferToAReader,
                         ::testing::Values(Reader{"ChatWindowPace", 32768, 300ms, true},
                                           Reader{"Stalled", 0, 100ms, false},
                                           Reader{"OneBytePerSecond", 1, 1000ms, false}),
                         [](const ::testing::TestParamInfo<Reader>& r) { return std::string(r.param.name); });

// A client that never reads but keeps sending: its outbox is dropped, and
// its thread takes what had arrived and no more, so that the connection
// ends although the client is still sending.
TEST(ConnectionOverLoopback, AClientThatKeepsSendingCannotKeepItsReadGoingOnceDropped) {
  LoopbackConnection relaySide({200ms, net::kMinWriteProgress}, 64 * 1024, 64 * 1024);
  net::TcpConnection& connection = relaySide.connection();
  std::atomic<bool> sending{true};
  auto flooding = std::async(std::launch::async, [&, fd = relaySide.client()] {
    const std::string line = "more\n";
    while (sending.load()) {
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        if (errno != EAGAIN) return;  // the relay side is gone
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  offerText(connection, std::string(1 << 20, 'x'));
  EXPECT_TRUE(waitUntil([&] { return relaySide.dropped(); }, 10s)) << "a client that takes nothing was kept";
  auto reading = std::async(std::launch::async, [&] {
    std::size_t lines = 0;
    try {
      for (;;) lines += connection.readLn() == "more" ? 1 : 0;
    } catch (const net::NetError&) {
    }
    return lines;
  });
  const bool ended = reading.wait_for(20s) == std::future_status::ready;
  if (!ended) connection.shutdown();  // lets the reader go
  sending.store(false);
  flooding.get();
  EXPECT_TRUE(ended) << "the read goes on while the client sends";
  reading.get();
}

}  // namespace
