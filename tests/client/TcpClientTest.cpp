// The chat window's connection without a window: connecting, the error
// texts users see, polling, and nesting through the anti-freeze hook, all
// against a listener of the test's own on an ephemeral port.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/SocketError.h"
#include "net/TcpClient.h"
#include "tests/client/TestListener.h"

namespace {

using namespace std::chrono_literals;
using client_tests::AcceptedPeer;
using client_tests::SilentListener;
using client_tests::TestListener;
using Clock = std::chrono::steady_clock;

// Stands in for the window's event loop: records what the client asked of
// it, runs one queued "nested handler" in the first slice, and otherwise
// waits out the slice (or the worker's wake).
class RecordingHook : public net::AntiFreeze {
 public:
  // The nested handler runs before the mutex is taken. A wake that arrives meanwhile is kept in
  // woken_, so the wait below returns at once instead of missing it; clearing the flag afterwards
  // uses up that wake.
  bool runEventsFor(std::chrono::milliseconds slice) override {
    slices.push_back(slice);
    // The handler is taken out before it is called, so if it enters the hook again it does not
    // start itself a second time.
    if (nested) std::exchange(nested, nullptr)();
    std::unique_lock lock(mutex_);
    wakeSeen_.wait_for(lock, slice, [this] { return woken_; });
    woken_ = false;
    return true;
  }
  void runPendingEvents() override { ++pendingPasses; }
  void wake() noexcept override {
    {
      // The flag changes under the mutex so that a waiter cannot test it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wakeSeen_.notify_all();
  }

  std::function<void()> nested;
  std::vector<std::chrono::milliseconds> slices;
  int pendingPasses = 0;

 private:
  std::mutex mutex_;
  std::condition_variable wakeSeen_;
  bool woken_ = false;  // guarded by mutex_
};

// Turns the outcome into text that can be compared. Only net::NetError is caught; another
// exception leaves the helper and fails the test.
std::string errorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const net::NetError& e) {
    return e.what();
  }
  return "(no error)";
}

// Polls until a receive brings something, within a bounded time.
std::size_t readWithin(net::TcpClient& client, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  std::size_t count = 0;
  while (count == 0 && Clock::now() < deadline) count = client.readFromStack();
  // Zero means that the limit passed with nothing received.
  return count;
}

// Sizes the string to exactly what is buffered, so the call leaves the input buffer empty.
std::string takeAll(net::TcpClient& client) {
  std::string bytes(client.inputBufferSize(), '\0');
  client.readBuffer(bytes.data(), bytes.size());
  return bytes;
}

// The order of the members matters: the client's settings need listener.port(), and the hook must
// outlive the client that was given a pointer to it.
class TcpClientConnected : public ::testing::Test {
 protected:
  void SetUp() override {
    client.setAntiFreeze(&hook);
    // One thread can connect first and accept afterwards, because the kernel completes the
    // handshake from the listener's backlog.
    client.connect();
    peer.emplace(listener.accept());
  }
  // The error a poll ends with once the peer's doing has arrived.
  std::string pollUntilError() {
    // The loop normally ends by the exception. If five seconds pass without one, the result is
    // "(no error)" and the caller's comparison fails.
    return errorText([this] {
      const auto deadline = Clock::now() + 5s;
      while (Clock::now() < deadline) client.readFromStack();
    });
  }

  TestListener listener;
  RecordingHook hook;
  net::TcpClient client{{"127.0.0.1", listener.port(), 2s}};
  std::optional<AcceptedPeer> peer;
};

// Also fixes the state a failed attempt leaves: the first write reports a closed connection, and
// the read after it reports that there is none.
TEST(TcpClientConnect, ErrorTextsOfFailedAttempts) {
  struct Case {
    const char* name;
    // Called only when its own row is reached, so the silent listener is not started earlier. The
    // shared pointer outside the table keeps that listener alive during the connect.
    std::function<std::uint16_t()> target;  // keeps what it needs alive
    std::string expected;
  };
  std::shared_ptr<SilentListener> silent;
  const Case cases[] = {
      {"nothing listens", [] { return client_tests::unusedPort(); },
       "Socket Error # 10061\r\nConnection refused."},
      {"no answer within the limit",
       [&silent] {
         silent = std::make_shared<SilentListener>();
         return silent->port();
       },
       "Connect timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::TcpClient client({"127.0.0.1", c.target(), 300ms});
    EXPECT_EQ(errorText([&] { client.connect(); }), c.expected);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(errorText([&] { client.writeLn("x"); }), "Connection Closed Gracefully.");
    EXPECT_EQ(errorText([&] { client.readFromStack(); }), "Not Connected");
  }
}

TEST(TcpClientConnect, WritingBeforeAnyConnectionIsNotConnected) {
  net::TcpClient client({"127.0.0.1", client_tests::unusedPort(), 300ms});
  EXPECT_FALSE(client.connected());
  // Differs from the text after a failed attempt, which is "Connection Closed Gracefully."
  EXPECT_EQ(errorText([&] { client.writeLn("x"); }), "Not Connected");
}

// While the attempt waits, handlers run nested in it: a second connect is
// refused, a poll finds nothing, a send fails as on an unconnected socket;
// the attempt itself goes on and later times out.
TEST(TcpClientConnect, HandlersNestedInAWaitingAttempt) {
  SilentListener silent;
  RecordingHook hook;
  net::TcpClient client({"127.0.0.1", silent.port(), 400ms});
  client.setAntiFreeze(&hook);
  std::string nestedConnect, nestedWrite;
  // A value no poll here would return, so the 0 checked later proves that the nested poll ran.
  std::size_t nestedRead = 99;
  bool connectedInside = false;
  // Runs inside client.connect(), on the same stack, during the first slice. The client already
  // counts as connected there, which is why a second connect is refused.
  hook.nested = [&] {
    connectedInside = client.connected();
    nestedConnect = errorText([&] { client.connect(); });
    nestedRead = client.readFromStack();
    nestedWrite = errorText([&] { client.writeLn("x"); });
  };
  EXPECT_EQ(errorText([&] { client.connect(); }), "Connect timed out.");
  EXPECT_TRUE(connectedInside);
  EXPECT_EQ(nestedConnect, "Already connected.");
  EXPECT_EQ(nestedRead, 0u);
  // The single pass comes from the nested readFromStack; the waiting attempt itself adds none.
  EXPECT_EQ(hook.pendingPasses, 1);
  EXPECT_EQ(nestedWrite, "Socket Error # 10057\r\nSocket is not connected.");
  // The first slice ran the handler, so a second one shows that the attempt went on waiting
  // afterwards.
  ASSERT_GE(hook.slices.size(), 2u);
  for (auto slice : hook.slices) EXPECT_LE(slice, net::kAntiFreezeSlice);
}

TEST(TcpClientConnect, AttemptAfterAFailureStartsAfresh) {
  TestListener listener;
  const std::uint16_t port = listener.port();
  // The port was just in use and is now closed, so the connect is refused at once instead of
  // running into its limit.
  listener.close();
  net::TcpClient client({"127.0.0.1", port, 2s});
  EXPECT_EQ(errorText([&] { client.connect(); }), "Socket Error # 10061\r\nConnection refused.");
  TestListener reopened;
  net::TcpClient again({"127.0.0.1", reopened.port(), 2s});
  again.connect();
  EXPECT_TRUE(again.connected());
}

TEST_F(TcpClientConnected, SendsTheTextFollowedByCrLfAtOnce) {
  client.writeLn("ann> 안녕");
  client.writeLn("");
  // size() counts bytes, not characters: in UTF-8 this is 5 for "ann> ", 6 for the two Hangul
  // syllables and 2 for each line end, 15 in all.
  const std::string expected = "ann> 안녕\r\n\r\n";
  EXPECT_EQ(peer->readWithAnyExtra(expected.size()), expected);
}

TEST_F(TcpClientConnected, SecondConnectIsAlreadyConnectedAndKeepsTheConnection) {
  EXPECT_EQ(errorText([&] { client.connect(); }), "Already connected.");
  client.writeLn("still here");
  EXPECT_EQ(peer->readWithAnyExtra(12), "still here\r\n");
}

TEST_F(TcpClientConnected, IdlePollFindsNothingAndRunsPendingEventsOnce) {
  EXPECT_EQ(client.readFromStack(), 0u);
  // Exactly one pass also shows that connecting in SetUp caused none.
  EXPECT_EQ(hook.pendingPasses, 1);
  EXPECT_TRUE(client.connected());
}

TEST_F(TcpClientConnected, EachPollIsOneReceiveOfAtMost32768Bytes) {
  // More than one receive can hold: at best 32768 bytes and then 7232. TCP may split them further,
  // so the test asks for at least two receives and not exactly two.
  const std::string sent(40000, 'x');
  peer->send(sent);
  std::size_t total = 0;
  int receives = 0;
  const auto deadline = Clock::now() + 5s;
  while (total < sent.size() && Clock::now() < deadline) {
    const std::size_t count = client.readFromStack();
    EXPECT_LE(count, 32768u);
    EXPECT_EQ(client.inputBufferSize(), total + count) << "a poll appends exactly its receive";
    total += count;
    receives += count > 0;
  }
  EXPECT_EQ(total, sent.size());
  EXPECT_EQ(client.readFromStack(50ms), 0u) << "nothing more";
  EXPECT_GE(receives, 2);
  EXPECT_EQ(takeAll(client), sent);
}

TEST_F(TcpClientConnected, ReadBufferTakesTheFirstBytes) {
  peer->send("abcdef");
  std::size_t arrived = 0;
  // TCP keeps no message boundaries, so even six bytes may take several polls.
  const auto deadline = Clock::now() + 5s;
  while (arrived < 6 && Clock::now() < deadline) arrived += client.readFromStack();
  EXPECT_EQ(client.readFromStack(50ms), 0u) << "nothing more";
  char first[2];
  client.readBuffer(first, 2);
  EXPECT_EQ(std::string(first, 2), "ab");
  // The two bytes taken above are gone from the buffer, and the rest keep their order.
  EXPECT_EQ(takeAll(client), "cdef");
}

TEST_F(TcpClientConnected, PeersCloseIsReportedOnceAndClosesTheSocket) {
  peer->close();
  EXPECT_EQ(pollUntilError(), "Connection Closed Gracefully.");
  EXPECT_FALSE(client.connected());
  // The first write after the close still names the close; the poll that follows finds no
  // connection.
  EXPECT_EQ(errorText([&] { client.writeLn("x"); }), "Connection Closed Gracefully.");
  EXPECT_EQ(errorText([&] { client.readFromStack(); }), "Not Connected");
}

TEST_F(TcpClientConnected, ResetIsReportedAndLeavesTheSocketOpen) {
  peer->reset();
  EXPECT_EQ(pollUntilError(), "Socket Error # 10054\r\nConnection reset by peer.");
  EXPECT_TRUE(client.connected());
  // The kernel reports a reset once. The next receive sees the end of the stream, and only that
  // closes the client.
  EXPECT_EQ(pollUntilError(), "Connection Closed Gracefully.");
  EXPECT_FALSE(client.connected());
}

TEST_F(TcpClientConnected, ReconnectAfterCloseStartsWithAnEmptyInputBuffer) {
  peer->send("left over");
  // These bytes are deliberately left in the buffer, so the check after the reconnect shows that
  // connect() discards them.
  ASSERT_GT(readWithin(client), 0u);
  peer->close();
  EXPECT_EQ(pollUntilError(), "Connection Closed Gracefully.");
  client.connect();
  EXPECT_EQ(client.inputBufferSize(), 0u);
  AcceptedPeer second = listener.accept();
  client.writeLn("again");
  EXPECT_EQ(second.readWithAnyExtra(7), "again\r\n");
}

// A relay that reads nothing fills the buffers mid-line. The bytes handed
// over cannot be taken back, so the connection closes: the next line must
// never be glued onto the fragment.
TEST(TcpClientWrite, SendCutShortByATimeOutClosesTheConnection) {
  // The small receive buffer and the 300 ms write limit make the send stall soon. The peer lives
  // on this same thread, so it reads nothing while writeLn runs.
  TestListener listener(16, 4096);
  net::TcpClient client({"127.0.0.1", listener.port(), 2s, 300ms});
  client.connect();
  AcceptedPeer peer = listener.accept();
  const std::string line(32 << 20, 'x');  // far more than both kernel buffers hold
  EXPECT_EQ(errorText([&] { client.writeLn(line); }), "Socket Error # 10060\r\nConnection timed out.");
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(errorText([&] { client.writeLn("next"); }), "Connection Closed Gracefully.");
  // Asks for one byte more than the line, so the count cannot end the read early. Bytes already in
  // the kernel's buffers still arrive after the client has closed.
  const std::string arrived = peer.read(line.size() + 1, 10s);  // until the close
  EXPECT_GT(arrived.size(), 0u);
  EXPECT_LT(arrived.size(), line.size());
  EXPECT_EQ(arrived.find_first_not_of('x'), std::string::npos) << "only a fragment of the line, nothing after";
}

TEST(TcpClientWrite, WritesGiveUpAfterThirtySecondsByDefault) {
  EXPECT_EQ(net::TcpClient::Settings{}.writeTimeout, 30s);
}

TEST_F(TcpClientConnected, DestructionClosesInAnOrderlyWayWithoutWriting) {
  std::optional<net::TcpClient> own;
  own.emplace(net::TcpClient::Settings{"127.0.0.1", listener.port(), 2s});
  own->connect();
  // SetUp already accepted the fixture's own connection, so this one belongs to `own`.
  AcceptedPeer ownPeer = listener.accept();
  own.reset();
  // An empty result could mean either a close or silence, so the next line tells them apart. The
  // end of a stream can be received again, so reading it here does not hide it.
  EXPECT_EQ(ownPeer.read(1, 200ms), "");
  EXPECT_TRUE(ownPeer.seesOrderlyClose());
}

}  // namespace
