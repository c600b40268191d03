// The threaded server with a plain echo handler: accepting, a thread per
// connection, and what happens when no thread can be had.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/SocketError.h"
#include "net/TcpServer.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;

void echoLine(net::PeerThread& thread) { thread.connection().writeLn(thread.connection().readLn()); }

// Refuses every second thread, the way a system at its limits would.
class RefusingEverySecond : public net::ThreadMgrDefault {
 public:
  bool launch(std::function<void()> body) const override {
    if (calls_++ % 2 == 1) return false;
    return ThreadMgrDefault::launch(std::move(body));
  }

 private:
  mutable std::atomic<int> calls_{0};
};

TEST(TcpServer, EchoesOnAnEphemeralPort) {
  net::ThreadMgrDefault mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(0);
  ASSERT_NE(server.port(), 0);
  TestPeer peer(server.port());
  peer.send("ping\n");
  EXPECT_EQ(peer.readBytes(6), "ping\r\n");
}

TEST(TcpServer, SecondListenerOnTheSamePortIsRefused) {
  net::ThreadMgrDefault mgr;
  net::TcpServer first(mgr, echoLine);
  first.activate(0);
  net::TcpServer second(mgr, echoLine);
  try {
    second.activate(first.port());
    FAIL() << "two live listeners on one port";
  } catch (const net::CouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
}

TEST(TcpServer, ConnectionWithoutAThreadIsClosedAndOthersAreServed) {
  RefusingEverySecond mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(0);
  TestPeer served(server.port());
  served.send("one\n");
  ASSERT_EQ(served.readBytes(5), "one\r\n");
  TestPeer refused(server.port());
  EXPECT_EQ(refused.readToEnd(), TestPeer::End::Eof);
  TestPeer servedAgain(server.port());
  servedAgain.send("three\n");
  EXPECT_EQ(servedAgain.readBytes(7), "three\r\n");
  EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
}

TEST(TcpServer, DeactivateEndsIdleConnectionsAndStopsAccepting) {
  net::ThreadMgrDefault mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(0);
  const auto port = server.port();
  TestPeer idle(port);
  ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
  server.deactivate();
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(idle.readToEnd(), TestPeer::End::Eof);
  EXPECT_THROW(TestPeer late(port), std::runtime_error);
}

TEST(TcpServer, DeactivateGivesUpOnAThreadThatNeverLeaves) {
  std::atomic<bool> release{false};
  net::ThreadMgrDefault mgr;
  auto server = std::make_unique<net::TcpServer>(mgr, [&](net::PeerThread&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);  // ignores its socket
  });
  server->activate(0);
  TestPeer peer(server->port());
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
  EXPECT_THROW(server->deactivate(100ms), net::TerminateThreadTimeout);
  release.store(true);
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

// A broadcast holds the connection list for as long as it writes, and a
// write to a client that stopped reading may wait seconds. Shutting down
// does not wait for the list: it shuts every connection down at once, and
// the wait for the threads to leave is bounded by its own limit, whatever
// holds the list.
TEST(TcpServer, DeactivateIsBoundedWhileTheListIsHeld) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  net::ThreadMgrDefault mgr;
  net::TcpServer* self = nullptr;
  auto server = std::make_unique<net::TcpServer>(mgr, [&](net::PeerThread& thread) {
    thread.connection().readLn();
    auto list = self->lockList();  // a broadcast that does not end
    holding.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  self = server.get();
  server->activate(0);
  TestPeer holder(server->port());
  TestPeer idle(server->port());
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
  holder.send("take the list\n");
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
  auto deactivating = std::async(std::launch::async, [&] {
    try {
      server->deactivate(200ms);
      return std::string("deactivated");
    } catch (const net::TerminateThreadTimeout& e) {
      return std::string(e.what());
    }
  });
  const bool bounded = deactivating.wait_for(10s) == std::future_status::ready;
  if (bounded) {
    EXPECT_EQ(idle.readToEnd(5s), TestPeer::End::Eof) << "the idle client was not shut down at once";
  }
  release.store(true);
  EXPECT_TRUE(bounded) << "deactivate waited for the list";
  EXPECT_EQ(deactivating.get(), "Terminate Thread Timeout");
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

// Takes every free descriptor of the process (under a lowered limit), and
// gives them back one by one.
class DescriptorHog {
 public:
  DescriptorHog() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorHog() {
    while (!held_.empty()) release();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void release() {
    if (held_.empty()) return;
    ::close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The listener may take a descriptor the hog gives back before the test's
// own peer does, so one more peer may still get in after the hog; from then
// on accepting fails until descriptors are free again, and must then go on.
TEST(TcpServer, OutOfDescriptorsKeepsServingAndAcceptsOnceSomeAreFree) {
  net::ThreadMgrDefault mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(0);
  TestPeer early(server.port());
  ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
  DescriptorHog hog;
  auto connectWhenRoom = [&] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      hog.release();
      try {
        return std::make_unique<TestPeer>(server.port());
      } catch (const std::runtime_error&) {
        // the listener took the freed descriptor first
      }
    }
    throw std::runtime_error("no descriptor came free");
  };
  auto duringShortage = connectWhenRoom();
  early.send("served\n");
  EXPECT_EQ(early.readBytes(8), "served\r\n");  // served while accepting fails
  for (int i = 0; i < 8; ++i) hog.release();
  TestPeer afterShortage(server.port());
  for (TestPeer* peer : {duringShortage.get(), &afterShortage}) {
    peer->send("late\n");
    EXPECT_EQ(peer->readBytes(6), "late\r\n");
  }
}

}  // namespace
