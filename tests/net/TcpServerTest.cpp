// The threaded server with a plain echo handler: accepting, a thread per
// connection, what happens when no thread can be had, and the addresses it
// listens on.

#include <gtest/gtest.h>

#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/SocketError.h"
#include "net/TcpServer.h"
#include "protocol/Protocol.h"
#include "tests/support/Chunks.h"
#include "tests/support/ReportedLines.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::offerText;
using testing_support::TestPeer;
using testing_support::waitUntil;
using namespace std::chrono_literals;
using Kind = net::Endpoint::Kind;

void echoLine(net::PeerThread& thread) {
  offerText(thread.connection(), protocol::withTerminator(thread.connection().readLn()));
}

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
  EXPECT_EQ(peer.readBytesAndAnyExtra(6), "ping\r\n");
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
  ASSERT_EQ(served.readBytesAndAnyExtra(5), "one\r\n");
  TestPeer refused(server.port());
  EXPECT_EQ(refused.readToEnd(), TestPeer::End::Eof);
  TestPeer servedAgain(server.port());
  servedAgain.send("three\n");
  EXPECT_EQ(servedAgain.readBytesAndAnyExtra(7), "three\r\n");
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

// Starts every thread but the first's body late, the way a loaded system
// may schedule a new thread long after it was made.
class StartingLateAfterTheFirst : public net::ThreadMgrDefault {
 public:
  explicit StartingLateAfterTheFirst(std::chrono::milliseconds late) : late_(late) {}
  bool launch(std::function<void()> body) const override {
    if (launches_++ == 1) {
      return ThreadMgrDefault::launch([body = std::move(body), late = late_] {
        std::this_thread::sleep_for(late);
        body();
      });
    }
    return ThreadMgrDefault::launch(std::move(body));
  }

 private:
  std::chrono::milliseconds late_;
  mutable std::atomic<int> launches_{0};
};

// What a test server tells of its connections, as a plain list; offers to
// every one listed under its own lock, which a leaving connection waits for.
class ListedMembers : public net::Members {
 public:
  void join(const std::vector<net::PeerThread*>& accepted) override {
    std::lock_guard lock(mutex_);
    listed_.insert(listed_.end(), accepted.begin(), accepted.end());
  }
  void leave(net::PeerThread& thread) noexcept override {
    std::lock_guard lock(mutex_);
    std::erase(listed_, &thread);
  }
  void offerToAll(const std::string& wire) {
    std::lock_guard lock(mutex_);
    for (net::PeerThread* peer : listed_) offerText(peer->connection(), wire);
  }

 private:
  std::mutex mutex_;
  std::vector<net::PeerThread*> listed_;
};

// A connection gets every line sent after it was accepted, also one from a
// client accepted after it whose thread happens to start first: it joins
// the members before any thread of the connections accepted with or after
// it starts, and does not wait for its own.
TEST(TcpServer, AConnectionWhoseThreadStartsLateGetsTheLinesSentAfterItWasAccepted) {
  StartingLateAfterTheFirst mgr(1500ms);
  ListedMembers members;
  net::TcpServer server(mgr, [&](net::PeerThread& thread) {
    members.offerToAll(protocol::withTerminator(thread.connection().readLn()));
  }, {.members = &members});
  server.activate(0);
  TestPeer early(server.port());
  ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
  TestPeer late(server.port());  // its thread starts late
  TestPeer sender(server.port());
  sender.send("after both\n");
  EXPECT_EQ(sender.readBytesAndAnyExtra(12), "after both\r\n");
  EXPECT_EQ(early.readBytesAndAnyExtra(12), "after both\r\n");
  EXPECT_EQ(late.readBytesAndAnyExtra(12), "after both\r\n") << "a line sent after it was accepted never came";
}

// A connection's thread may be stuck for seconds (its handler waits for
// something). Shutting down does not wait for it: it shuts every
// connection down at once, and the wait for the threads to leave is bounded
// by its own limit.
TEST(TcpServer, DeactivateIsBoundedWhileAThreadIsStuckAndEndsTheOthersAtOnce) {
  std::atomic<bool> stuck{false};
  std::atomic<bool> release{false};
  net::ThreadMgrDefault mgr;
  auto server = std::make_unique<net::TcpServer>(mgr, [&](net::PeerThread& thread) {
    thread.connection().readLn();
    stuck.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  server->activate(0);
  TestPeer sticking(server->port());
  TestPeer idle(server->port());
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
  sticking.send("get stuck\n");
  ASSERT_TRUE(waitUntil([&] { return stuck.load(); }));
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
  EXPECT_TRUE(bounded) << "deactivate waited for the stuck thread";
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
// One echo goes before the shortage: UndefinedBehaviorSanitizer checks the
// type of the first reply's shared bytes through a pipe of its own, which a
// process without a free descriptor cannot make.
TEST(TcpServer, OutOfDescriptorsKeepsServingAndAcceptsOnceSomeAreFree) {
  net::ThreadMgrDefault mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(0);
  TestPeer early(server.port());
  early.send("before\n");
  ASSERT_EQ(early.readBytesAndAnyExtra(8), "before\r\n");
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
  EXPECT_EQ(early.readBytesAndAnyExtra(16), "before\r\nserved\r\n");  // served while accepting fails
  for (int i = 0; i < 8; ++i) hog.release();
  TestPeer afterShortage(server.port());
  for (TestPeer* peer : {duringShortage.get(), &afterShortage}) {
    peer->send("late\n");
    EXPECT_EQ(peer->readBytesAndAnyExtra(6), "late\r\n");
  }
}

void expectEcho(TestPeer& peer);

// A listener whose first accepts and polls fail the way a system short of
// memory or buffers fails them (ENOBUFS, ENOMEM): it pauses and tries
// again, says so in one line on stderr for the whole stretch, and then
// serves. (A failed poll once ended the process.)
class FailingFirstCalls : public net::ListenerCalls {
 public:
  int accept(int listener) const override {
    if (acceptFailures_.fetch_sub(1) > 0) return fail(ENOBUFS);
    return ListenerCalls::accept(listener);
  }
  int poll(pollfd& waiting, int timeoutMs) const override {
    if (pollFailures_.fetch_sub(1) > 0) return fail(ENOMEM);
    return ListenerCalls::poll(waiting, timeoutMs);
  }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  mutable std::atomic<int> acceptFailures_{3};
  mutable std::atomic<int> pollFailures_{3};
};

// The shutdown then says once how many connections it closed.
TEST(TcpServer, FailedAcceptsAndPollsAreRetriedWithOneLineToItsReport) {
  FailingFirstCalls calls;
  net::ThreadMgrDefault mgr;
  testing_support::ReportedLines said;
  {
    net::TcpServer server(mgr, echoLine, {.report = said.sink()}, calls);
    server.activate(0);
    TestPeer peer(server.port());
    peer.send("still served\n");
    EXPECT_EQ(peer.readBytesAndAnyExtra(14), "still served\r\n");
    server.deactivate();
  }
  const std::vector<std::string> lines = said.lines();
  ASSERT_EQ(lines.size(), 2u) << said.text();
  EXPECT_EQ(lines[0].rfind("accepting connections failed (", 0), 0u) << said.text();
  EXPECT_TRUE(lines[0].ends_with("); trying again every 100 ms")) << said.text();
  EXPECT_EQ(lines[1], "closing 1 connection for the shutdown");
}

// An error nobody expected on a connection's thread ends that connection
// only, with one line to the server's report.
TEST(TcpServer, AnUnknownExceptionEndsItsConnectionWithOneLineToItsReport) {
  net::ThreadMgrDefault mgr;
  testing_support::ReportedLines said;
  net::TcpServer server(
      mgr,
      [](net::PeerThread& thread) {
        const std::string line = thread.connection().readLn();
        if (line == "throw") throw 42;
        offerText(thread.connection(), protocol::withTerminator(line));
      },
      {.report = said.sink()});
  server.activate(0);
  TestPeer other(server.port());
  {
    TestPeer thrower(server.port());
    thrower.send("throw\n");
    EXPECT_EQ(thrower.readToEnd(), TestPeer::End::Eof);
  }
  ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
  EXPECT_EQ(said.lines(), std::vector<std::string>{"a connection thread ended: unknown exception"}) << said.text();
  expectEcho(other);
}

// A line through `peer` comes back: the server serves it.
void expectEcho(TestPeer& peer) {
  peer.send("ping\n");
  EXPECT_EQ(peer.readBytesAndAnyExtra(6), "ping\r\n");
}

// The reason a connect to `address` fails, empty when it connects.
std::string connectFailure(const char* address, std::uint16_t port) {
  try {
    TestPeer peer(address, port);
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

bool hasIPv6Loopback() {
  net::ThreadMgrDefault mgr;
  net::TcpServer probe(mgr, echoLine);
  try {
    probe.activate(net::Endpoint{"::1", 0, Kind::IPv6});
    return true;
  } catch (const net::NetError&) {
    return false;
  }
}

// An IPv4 address of this machine's own other than loopback, if it has one.
std::optional<std::string> otherLocalIPv4() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

TEST(TcpServerAddresses, IPv6LoopbackServesIPv6ClientsOnly) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  net::ThreadMgrDefault mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(net::Endpoint{"::1", 0, Kind::IPv6});
  TestPeer peer("::1", server.port());
  expectEcho(peer);
  EXPECT_EQ(connectFailure("127.0.0.1", server.port()), "test peer cannot connect: Connection refused");
}

// "[::]" takes IPv4 clients too, whatever the system's default for IPv6
// sockets (net.ipv6.bindv6only).
TEST(TcpServerAddresses, AnyIPv6ServesIPv4AndIPv6Clients) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  net::ThreadMgrDefault mgr;
  net::TcpServer server(mgr, echoLine);
  server.activate(net::Endpoint{"::", 0, Kind::IPv6});
  TestPeer overIPv4("127.0.0.1", server.port());
  TestPeer overIPv6("::1", server.port());
  expectEcho(overIPv4);
  expectEcho(overIPv6);
  EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
}

// A relay on 127.0.0.1 is this machine's alone: at another address of the
// machine, where one on every IPv4 address is reached, it refuses.
TEST(TcpServerAddresses, IPv4LoopbackRefusesAnotherLocalAddress) {
  const std::optional<std::string> other = otherLocalIPv4();
  if (!other) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  net::ThreadMgrDefault mgr;
  net::TcpServer everywhere(mgr, echoLine);
  everywhere.activate(0);
  if (!connectFailure(other->c_str(), everywhere.port()).empty())
    GTEST_SKIP() << "this machine's own address " << *other << " cannot be reached from here";
  net::TcpServer loopbackOnly(mgr, echoLine);
  loopbackOnly.activate(net::Endpoint{"127.0.0.1", 0, Kind::IPv4});
  TestPeer local("127.0.0.1", loopbackOnly.port());
  expectEcho(local);
  EXPECT_EQ(connectFailure(other->c_str(), loopbackOnly.port()), "test peer cannot connect: Connection refused")
      << "at " << *other;
}

}  // namespace
