// The chat window's connection without a window: connecting (to address
// literals and to names, one address after another), the error texts users
// see, polling, and nesting through the anti-freeze hook, all against
// listeners of the test's own on ephemeral ports of this machine.

#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/SocketError.h"
#include "net/TcpClient.h"
#include "protocol/Protocol.h"
#include "tests/net/QuickDeadPeerRule.h"
#include "tests/net/SilentListener.h"
#include "tests/net/SocketOptionChecks.h"
#include "tests/net/TestResolver.h"
#include "tests/support/Ports.h"
#include "tests/support/TestListener.h"
#include "tests/support/TestPeer.h"
#include "tests/support/VanishingLoopback.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using net_tests::kQuickDeadPeerRule;
using net_tests::SilentListener;
using net_tests::socketAddress;
using net_tests::TestResolver;
using testing_support::freePort;
using testing_support::socketConnectedTo;
using testing_support::TestListener;
using testing_support::TestPeer;
using testing_support::VanishingLoopback;
using Clock = std::chrono::steady_clock;
using Kind = net::Endpoint::Kind;

// The system's lookups in these tests read /etc/hosts only, so no name
// server is ever asked: "localhost" is found there, and a name that is not
// there fails at once as not found, with a network or without one.
const bool kHostsFileOnly = [] { return __nss_configure_lookup("hosts", "files") == 0; }();

// Stands in for the window's event loop: records what the client asked of
// it, runs one queued "nested handler" in the first slice and `eachSlice` in
// every one, and otherwise waits out the slice (or the worker's wake). With
// `quitAtSlice` set, that slice reports that the program quits.
class RecordingHook : public net::AntiFreeze {
 public:
  bool runEventsFor(std::chrono::milliseconds slice) override {
    slices.push_back(slice);
    if (slices.size() == quitAtSlice || (quitWhen && quitWhen())) return false;
    if (nested) std::exchange(nested, nullptr)();
    if (eachSlice) eachSlice();
    std::unique_lock lock(mutex_);
    wakeSeen_.wait_for(lock, slice, [this] { return woken_; });
    woken_ = false;
    return true;
  }
  void runPendingEvents() override { ++pendingPasses; }
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
      ++wakes_;
    }
    wakeSeen_.notify_all();
  }
  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

  std::function<void()> nested;
  std::function<void()> eachSlice;
  std::size_t quitAtSlice = 0;
  std::function<bool()> quitWhen;  // looked at before each slice
  std::vector<std::chrono::milliseconds> slices;
  int pendingPasses = 0;

 private:
  std::mutex mutex_;
  std::condition_variable wakeSeen_;
  bool woken_ = false;  // guarded by mutex_
  int wakes_ = 0;       // guarded by mutex_
};

// A name for the test resolvers to answer; the system never sees it.
net::Endpoint testName(std::uint16_t port = 4321) { return {"relay.test", port, Kind::Name}; }

net::TcpClient::Settings lookedUpBy(std::shared_ptr<TestResolver> resolver,
                                    std::chrono::milliseconds limit = 5s) {
  return {testName(), limit, std::move(resolver)};
}

std::shared_ptr<TestResolver> answering(std::vector<net::SocketAddress> addresses) {
  return std::make_shared<TestResolver>(TestResolver::addresses(std::move(addresses)));
}

// An address no TCP connect can reach: multicast, refused by the local
// stack before anything is sent ("Network is unreachable.").
net::SocketAddress multicastAddress() { return socketAddress("224.0.0.1", 4321); }

net::SocketAddress localSocketAddress() {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  return net::SocketAddress::of(reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

// Whether this machine has an IPv6 loopback a listener can use.
bool hasIPv6Loopback() {
  try {
    TestListener probe("::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The descriptors this process has open: a connect worker that has ended
// leaves none of its sockets behind.
std::size_t openDescriptors() {
  namespace fs = std::filesystem;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string errorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const net::NetError& e) {
    return e.what();
  }
  return "(no error)";
}

// Does `step` again and again for `limit`: the error it ends with, or
// "(no error)" when none came.
std::string errorWithin(std::chrono::milliseconds limit, const std::function<void()>& step) {
  return errorText([&] {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) step();
  });
}

// Polls until a receive brings something, within a bounded time.
std::size_t readWithin(net::TcpClient& client, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  std::size_t count = 0;
  while (count == 0 && Clock::now() < deadline) count = client.readFromStack();
  return count;
}

std::string takeAll(net::TcpClient& client) {
  std::string bytes(client.inputBufferSize(), '\0');
  client.readBuffer(bytes.data(), bytes.size());
  return bytes;
}

class TcpClientConnected : public ::testing::Test {
 protected:
  void SetUp() override {
    client.setAntiFreeze(&hook);
    client.connect();
    peer.emplace(listener.accept());
  }
  // The error a poll ends with once the peer's doing has arrived.
  std::string pollUntilError() {
    return errorWithin(5s, [this] { client.readFromStack(); });
  }

  TestListener listener;
  RecordingHook hook;
  net::TcpClient client{{"127.0.0.1", listener.port(), 2s}};
  std::optional<TestPeer> peer;
};

TEST(TcpClientConnect, ErrorTextsOfFailedAttempts) {
  struct Case {
    const char* name;
    std::function<net::TcpClient::Settings()> settings;  // keeps what it needs alive
    std::string expected;
  };
  std::shared_ptr<SilentListener> silent;
  const auto unused = [] { return freePort(); };
  const auto lookupFails = [](int status) {
    return [status] { return lookedUpBy(std::make_shared<TestResolver>(TestResolver::failure(status))); };
  };
  const Case cases[] = {
      {"nothing listens", [&] { return net::TcpClient::Settings{"127.0.0.1", unused(), 300ms}; },
       "Socket Error # 10061\r\nConnection refused."},
      {"no answer within the limit",
       [&silent] {
         silent = std::make_shared<SilentListener>();
         return net::TcpClient::Settings{"127.0.0.1", silent->port(), 300ms};
       },
       "Connect timed out."},
      {"a name that resolves nowhere",
       [&] { return net::TcpClient::Settings{{"no-such-host.invalid", unused(), Kind::Name}, 2s}; },
       "Socket Error # 11001\r\nHost not found."},
      {"no name server answered", lookupFails(EAI_AGAIN), "Socket Error # 11002\r\nNon-authoritative host not found."},
      {"the lookup broke", lookupFails(EAI_FAIL), "Socket Error # 11003\r\nThis is a non-recoverable error."},
      {"a name without an address", lookupFails(EAI_NODATA),
       "Socket Error # 11004\r\nValid name, no data record of requested type."},
      {"a name with addresses of no usable family", [] { return lookedUpBy(answering({localSocketAddress()})); },
       "Socket Error # 11004\r\nValid name, no data record of requested type."},
      {"a zone this machine lacks",
       [&] { return net::TcpClient::Settings{{"fe80::1%nosuch0", unused(), Kind::IPv6}, 300ms}; },
       "Socket Error # 10049\r\nCannot assign requested address."},
      {"every address refuses",
       [&] { return lookedUpBy(answering({socketAddress("127.0.0.1", unused()), socketAddress("::1", unused())})); },
       "Socket Error # 10061\r\nConnection refused."},
      {"a refusal outweighs a later failure",
       [&] { return lookedUpBy(answering({socketAddress("127.0.0.1", unused()), multicastAddress()})); },
       "Socket Error # 10061\r\nConnection refused."},
      {"else the last address's failure counts", [] { return lookedUpBy(answering({multicastAddress()})); },
       "Socket Error # 10051\r\nNetwork is unreachable."},
      {"an address still unanswered at the limit outweighs a refusal",
       [&] {
         silent = std::make_shared<SilentListener>();
         return lookedUpBy(answering({socketAddress("127.0.0.1", unused()), socketAddress("127.0.0.1", silent->port())}),
                           400ms);
       },
       "Connect timed out."},
  };
  ASSERT_TRUE(kHostsFileOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::TcpClient client(c.settings());
    EXPECT_EQ(errorText([&] { client.connect(); }), c.expected);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(errorText([&] { client.writeLn("x"); }), "Connection Closed Gracefully.");
    EXPECT_EQ(errorText([&] { client.readFromStack(); }), "Not Connected");
  }
}

TEST(TcpClientConnect, WritingBeforeAnyConnectionIsNotConnected) {
  net::TcpClient client({"127.0.0.1", freePort(), 300ms});
  EXPECT_FALSE(client.connected());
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
  std::size_t nestedRead = 99;
  bool connectedInside = false;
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
  EXPECT_EQ(hook.pendingPasses, 1);
  EXPECT_EQ(nestedWrite, "Socket Error # 10057\r\nSocket is not connected.");
  ASSERT_GE(hook.slices.size(), 2u);
  for (auto slice : hook.slices) EXPECT_LE(slice, net::kAntiFreezeSlice);
}

TEST(TcpClientConnect, AttemptAfterAFailureStartsAfresh) {
  TestListener listener;
  const std::uint16_t port = listener.port();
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
  const std::string expected = "ann> 안녕\r\n\r\n";
  EXPECT_EQ(peer->readBytesAndAnyExtra(expected.size()), expected);
}

TEST_F(TcpClientConnected, SecondConnectIsAlreadyConnectedAndKeepsTheConnection) {
  EXPECT_EQ(errorText([&] { client.connect(); }), "Already connected.");
  client.writeLn("still here");
  EXPECT_EQ(peer->readBytesAndAnyExtra(12), "still here\r\n");
}

TEST_F(TcpClientConnected, IdlePollFindsNothingAndRunsPendingEventsOnce) {
  EXPECT_EQ(client.readFromStack(), 0u);
  EXPECT_EQ(hook.pendingPasses, 1);
  EXPECT_TRUE(client.connected());
}

TEST_F(TcpClientConnected, EachPollIsOneReceiveOfAtMost32768Bytes) {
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
  const auto deadline = Clock::now() + 5s;
  while (arrived < 6 && Clock::now() < deadline) arrived += client.readFromStack();
  EXPECT_EQ(client.readFromStack(50ms), 0u) << "nothing more";
  char first[2];
  client.readBuffer(first, 2);
  EXPECT_EQ(std::string(first, 2), "ab");
  EXPECT_EQ(takeAll(client), "cdef");
}

TEST_F(TcpClientConnected, PeersCloseIsReportedOnceAndClosesTheSocket) {
  peer->close();
  EXPECT_EQ(pollUntilError(), "Connection Closed Gracefully.");
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(errorText([&] { client.writeLn("x"); }), "Connection Closed Gracefully.");
  EXPECT_EQ(errorText([&] { client.readFromStack(); }), "Not Connected");
}

TEST_F(TcpClientConnected, ResetIsReportedAndLeavesTheSocketOpen) {
  peer->resetClose();
  EXPECT_EQ(pollUntilError(), "Socket Error # 10054\r\nConnection reset by peer.");
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(pollUntilError(), "Connection Closed Gracefully.");
  EXPECT_FALSE(client.connected());
}

TEST_F(TcpClientConnected, ReconnectAfterCloseStartsWithAnEmptyInputBuffer) {
  peer->send("left over");
  ASSERT_GT(readWithin(client), 0u);
  peer->close();
  EXPECT_EQ(pollUntilError(), "Connection Closed Gracefully.");
  client.connect();
  EXPECT_EQ(client.inputBufferSize(), 0u);
  TestPeer second = listener.accept();
  client.writeLn("again");
  EXPECT_EQ(second.readBytesAndAnyExtra(7), "again\r\n");
}

// Every write is a whole line, so it goes out at once; and the connection
// watches for a relay whose host vanishes, by the rule it was given.
TEST(TcpClientOptions, TheConnectionSendsAtOnceAndWatchesForADeadRelay) {
  TestListener listener;
  net::TcpClient::Settings settings{"127.0.0.1", listener.port(), 2s};
  const net::DeadPeerRule rule{3s, 2s, 5, 7000ms};
  settings.deadPeerRule = rule;
  net::TcpClient client(settings);
  client.connect();
  const int fd = socketConnectedTo(listener.port());
  ASSERT_GE(fd, 0);
  net_tests::expectSendsAtOnceAndWatches(fd, rule);
  EXPECT_EQ(net::TcpClient::Settings{}.deadPeerRule.userTimeout, net::kDeadPeerRule.userTimeout);
}

// A relay that reads nothing fills the buffers mid-line. The bytes handed
// over cannot be taken back, so the connection closes: the next line must
// never be glued onto the fragment.
TEST(TcpClientWrite, SendCutShortByATimeOutClosesTheConnection) {
  TestListener listener(16, 4096);
  net::TcpClient::Settings settings{"127.0.0.1", listener.port(), 2s};
  settings.writeTimeout = 300ms;
  net::TcpClient client(settings);
  client.connect();
  TestPeer peer = listener.accept();
  const std::string line(32 << 20, 'x');  // far more than both kernel buffers hold
  EXPECT_EQ(errorText([&] { client.writeLn(line); }), "Socket Error # 10060\r\nConnection timed out.");
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(errorText([&] { client.writeLn("next"); }), "Connection Closed Gracefully.");
  const std::string arrived = peer.readBytes(line.size() + 1, 10s);  // until the close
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
  TestPeer ownPeer = listener.accept();
  own.reset();
  EXPECT_EQ(ownPeer.readBytes(1, 200ms), "");
  EXPECT_EQ(ownPeer.readToEnd(5s), TestPeer::End::Eof);
  EXPECT_EQ(ownPeer.received, "") << "nothing written on the way out";
}

// A connection made: a line sent through it arrives at `listener`.
void expectConnectedTo(net::TcpClient& client, const TestListener& listener) {
  ASSERT_TRUE(client.connected());
  TestPeer peer = listener.accept();
  client.writeLn("here");
  EXPECT_EQ(peer.readBytesAndAnyExtra(6), "here\r\n");
}

// Connects by the name "localhost", through the system's lookup, to a
// listener on `loopback`.
void connectByLocalhostTo(const char* loopback, int family) {
  ASSERT_TRUE(kHostsFileOnly);
  const net::Resolution found = net::SystemResolver().resolve("localhost", protocol::kPort);
  const bool hasFamily = std::any_of(found.addresses.begin(), found.addresses.end(),
                                     [family](const net::SocketAddress& a) { return a.family() == family; });
  if (!hasFamily) GTEST_SKIP() << "\"localhost\" has no address " << loopback << " in this machine's /etc/hosts";
  TestListener listener(loopback);
  net::TcpClient client({{"localhost", listener.port(), Kind::Name}, 5s});
  client.connect();
  expectConnectedTo(client, listener);
}

TEST(TcpClientLookup, LocalhostReachesAListenerOnIPv4Loopback) { connectByLocalhostTo("127.0.0.1", AF_INET); }

TEST(TcpClientLookup, LocalhostReachesAListenerOnIPv6Loopback) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  connectByLocalhostTo("::1", AF_INET6);
}

// The addresses a name gives are tried one after another (in the order
// given where the families take turns anyway), until one connects: a
// refusal, an unreachable address or a family this machine may lack only
// moves on to the next.
TEST(TcpClientLookup, TriesTheAddressesInOrder) {
  TestListener first, second;
  const std::uint16_t refusing = freePort();
  struct Case {
    const char* name;
    std::vector<net::SocketAddress> addresses;
    const TestListener* reached;
    const TestListener* untouched;
  };
  const Case cases[] = {
      {"the first listens", {socketAddress("127.0.0.1", first.port()), socketAddress("127.0.0.1", second.port())},
       &first, &second},
      {"the first refuses", {socketAddress("127.0.0.1", refusing), socketAddress("127.0.0.1", second.port())},
       &second, &first},
      {"IPv6 refuses, IPv4 listens", {socketAddress("::1", refusing), socketAddress("127.0.0.1", first.port())},
       &first, &second},
      {"one unreachable", {multicastAddress(), socketAddress("127.0.0.1", second.port())}, &second, &first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = answering(c.addresses);
    net::TcpClient client(lookedUpBy(resolver));
    client.connect();
    expectConnectedTo(client, *c.reached);
    EXPECT_THROW(c.untouched->accept(100ms), std::runtime_error) << "a connection went to a later address";
    EXPECT_EQ(resolver->calls(), 1);
    EXPECT_EQ(resolver->askedFor(), "relay.test:4321");
  }
}

// The lookup runs on the worker: the owner's hook goes on getting its slices
// while it blocks, and it is released from one of them.
TEST(TcpClientLookup, RunsOnTheWorkerWhileTheHookGetsSlices) {
  TestListener listener;
  auto resolver = std::make_shared<TestResolver>(
      TestResolver::addresses({socketAddress("127.0.0.1", listener.port())}), /*blocks=*/true);
  RecordingHook hook;
  std::size_t slicesWhileBlocked = 0;
  hook.eachSlice = [&] {
    if (!resolver->asked(0ms)) return;
    if (++slicesWhileBlocked == 3) resolver->release();
  };
  net::TcpClient client(lookedUpBy(resolver));
  client.setAntiFreeze(&hook);
  client.connect();
  expectConnectedTo(client, listener);
  EXPECT_GE(slicesWhileBlocked, 3u);
  EXPECT_NE(resolver->askedOn(), std::this_thread::get_id());
  for (auto slice : hook.slices) EXPECT_LE(slice, net::kAntiFreezeSlice);
}

// A lookup that hangs cannot be cut short; the owner gives up without it,
// at the limit or when its program quits, and the worker finishes on its
// own: it neither wakes the owner's hook nor connects after that, and it
// lets go of what it held.
TEST(TcpClientLookup, GivingUpDoesNotWaitForAHangingLookup) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::size_t quitAtSlice;
  };
  const Case cases[] = {
      {"the limit runs out", 300ms, 0},
      {"the program quits", 600s, 2},
  };
  TestListener listener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<TestResolver>(
        TestResolver::addresses({socketAddress("127.0.0.1", listener.port())}), /*blocks=*/true);
    const std::weak_ptr<TestResolver> held = resolver;
    RecordingHook hook;
    hook.quitAtSlice = c.quitAtSlice;
    int wakesWhenGivenUp = 0;
    {
      net::TcpClient client(lookedUpBy(resolver, c.limit));
      client.setAntiFreeze(&hook);
      EXPECT_EQ(errorText([&] { client.connect(); }), "Connect timed out.");
      EXPECT_TRUE(resolver->asked());
      EXPECT_FALSE(resolver->answered()) << "the owner waited for the lookup";
      EXPECT_FALSE(client.connected());
      wakesWhenGivenUp = hook.wakes();
    }
    resolver->release();
    resolver.reset();
    EXPECT_TRUE(testing_support::waitUntil([&] { return held.expired(); }, 10s)) << "the worker never ended";
    EXPECT_EQ(hook.wakes(), wakesWhenGivenUp);
    EXPECT_THROW(listener.accept(100ms), std::runtime_error) << "an abandoned attempt connected";
  }
}

TEST(TcpClientLiteral, IPv4IsNeverLookedUp) {
  TestListener listener;
  auto resolver = answering({});
  net::TcpClient client({{"127.0.0.1", listener.port(), Kind::IPv4}, 5s, resolver});
  client.connect();
  expectConnectedTo(client, listener);
  EXPECT_EQ(resolver->calls(), 0);
}

TEST(TcpClientLiteral, IPv6WithAndWithoutAZoneIsNeverLookedUp) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  TestListener listener("::1");
  const std::string zoned = "::1%" + std::to_string(::if_nametoindex("lo"));
  for (const std::string& host : {std::string("::1"), zoned}) {
    SCOPED_TRACE(host);
    auto resolver = answering({});
    net::TcpClient client({{host, listener.port(), Kind::IPv6}, 5s, resolver});
    client.connect();
    expectConnectedTo(client, listener);
    EXPECT_EQ(resolver->calls(), 0);
  }
}

// ---- several addresses: raced as RFC 8305 has it

std::uint16_t portOf(const net::SocketAddress& address) {
  if (address.family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

// The families take turns, the first address's family first; within a
// family the order given stays. Each address is named by its place given.
TEST(TcpClientRace, FamiliesTakeTurnsBeginningWithTheFirstAddresss) {
  struct Case {
    const char* name;
    std::vector<int> families;     // of the addresses, as given
    std::vector<std::uint16_t> started;  // their places given, in the order started
  };
  const Case cases[] = {
      {"IPv6 first", {6, 6, 4, 4}, {0, 2, 1, 3}},
      {"IPv4 first", {4, 4, 6, 4, 6}, {0, 2, 1, 4, 3}},
      {"more of the second family", {6, 4, 4, 4}, {0, 1, 2, 3}},
      {"one family", {4, 4, 4}, {0, 1, 2}},
      {"one address", {6}, {0}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<net::SocketAddress> given;
    for (std::size_t i = 0; i < c.families.size(); ++i)
      given.push_back(socketAddress(c.families[i] == 6 ? "::1" : "127.0.0.1", static_cast<std::uint16_t>(i)));
    std::vector<std::uint16_t> started;
    for (const net::SocketAddress& a : net::interleavedByFamily(given)) started.push_back(portOf(a));
    EXPECT_EQ(started, c.started);
  }
}

// A name whose first address is black-holed (its SYNs dropped, as with an
// IPv6 route that goes nowhere) connects through the next one after one
// attempt delay, and the black-holed attempt is closed.
TEST(TcpClientRace, ABlackHoledAddressHoldsTheNextOneBackByOneDelay) {
  struct Case {
    const char* name;
    const char* blackHole;
    bool needsIPv6;
  };
  const Case cases[] = {
      {"IPv4 black hole, then IPv4", "127.0.0.1", false},
      {"IPv6 black hole, then IPv4", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsIPv6 && !hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1) for " << c.name;
    SilentListener blackHole(c.blackHole);
    TestListener listening;
    const std::size_t before = openDescriptors();
    net::TcpClient client(lookedUpBy(
        answering({socketAddress(c.blackHole, blackHole.port()), socketAddress("127.0.0.1", listening.port())}),
        20s));
    const auto start = Clock::now();
    client.connect();
    EXPECT_GE(Clock::now() - start, net::kConnectionAttemptDelay) << "the second address started early";
    EXPECT_EQ(openDescriptors(), before + 1) << "the black-holed attempt's socket stayed open";
    expectConnectedTo(client, listening);
  }
}

// After a black-holed IPv6 address, the IPv4 one goes next, not the next
// IPv6 one: it wins, and the second IPv6 address is never started.
TEST(TcpClientRace, TheOtherFamilyGoesSecond) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  SilentListener blackHole("::1");
  TestListener secondIPv6("::1");
  TestListener firstIPv4;
  net::TcpClient::Settings settings = lookedUpBy(answering({socketAddress("::1", blackHole.port()),
                                                            socketAddress("::1", secondIPv6.port()),
                                                            socketAddress("127.0.0.1", firstIPv4.port())}),
                                                 20s);
  settings.attemptDelay = 1s;  // a third start would come a second after the second
  net::TcpClient client(settings);
  client.connect();
  expectConnectedTo(client, firstIPv4);
  EXPECT_THROW(secondIPv6.accept(100ms), std::runtime_error) << "the second IPv6 address was tried";
}

// An address that fails does not hold the next one back for the delay.
TEST(TcpClientRace, AnAddressThatFailsLetsTheNextStartAtOnce) {
  struct Case {
    const char* name;
    net::SocketAddress failing;
  };
  const Case cases[] = {
      {"unreachable, at once", multicastAddress()},
      {"refused", socketAddress("127.0.0.1", freePort())},
  };
  TestListener listening;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::TcpClient::Settings settings =
        lookedUpBy(answering({c.failing, socketAddress("127.0.0.1", listening.port())}), 120s);
    settings.attemptDelay = 60s;
    net::TcpClient client(settings);
    const auto start = Clock::now();
    client.connect();
    EXPECT_LT(Clock::now() - start, settings.attemptDelay) << "the next address waited for the delay";
    expectConnectedTo(client, listening);
  }
}

// Giving up while several addresses wait (at the limit, or when the program
// quits): the owner shuts every one of them down, and the worker ends at
// once, closing them all, without waking the owner's hook again.
TEST(TcpClientRace, GivingUpWhileSeveralAddressesWaitClosesThemAll) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool quitOnceAllWait;
  };
  const Case cases[] = {
      {"the limit runs out", 3s, false},
      {"the program quits", 600s, true},
  };
  SilentListener first, second, third;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = answering({socketAddress("127.0.0.1", first.port()), socketAddress("127.0.0.1", second.port()),
                               socketAddress("127.0.0.1", third.port())});
    const std::weak_ptr<TestResolver> held = resolver;
    const std::size_t before = openDescriptors();
    std::size_t mostWaiting = 0;
    RecordingHook hook;
    hook.quitWhen = [&] {
      mostWaiting = std::max(mostWaiting, openDescriptors() - before);
      return c.quitOnceAllWait && (mostWaiting == 3 || hook.slices.size() > 200);
    };
    int wakesWhenGivenUp = 0;
    {
      net::TcpClient::Settings settings = lookedUpBy(std::move(resolver), c.limit);
      settings.attemptDelay = 20ms;
      net::TcpClient client(settings);
      client.setAntiFreeze(&hook);
      EXPECT_EQ(errorText([&] { client.connect(); }), "Connect timed out.");
      wakesWhenGivenUp = hook.wakes();
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return held.expired(); }, 10s)) << "the worker never ended";
    EXPECT_TRUE(testing_support::waitUntil([&] { return openDescriptors() == before; }, 10s))
        << "an attempt's socket stayed open";
    EXPECT_EQ(mostWaiting, 3u) << "not every address was waiting when it gave up";
    EXPECT_EQ(hook.wakes(), wakesWhenGivenUp);
  }
}

// ---- a relay whose host vanished without a word: its packets dropped,
// nothing closed. kQuickDeadPeerRule makes the tests wait seconds.

// Far more than the rule takes, for a slow machine.
constexpr auto kNoticedWithin = 30s;

// Polls until a poll fails, within kNoticedWithin; the error's text.
std::string pollUntilItFails(net::TcpClient& client) {
  return errorWithin(kNoticedWithin, [&] { client.readFromStack(); });
}

// Whether the window only reads or also sends, it finds out: the error of
// a connection that timed out, and then it is unconnected, so that the next
// attempt connects again.
TEST(TcpClientVanishedRelay, IsReportedAsTimedOutAndLeavesTheConnectionClosed) {
  std::optional<VanishingLoopback> loopback;
  try {
    loopback.emplace();
  } catch (const testing_support::LoopbackUnavailable& e) {
    GTEST_SKIP() << "no loopback of the test's own to drop packets on: " << e.what();
  }
  struct Case {
    const char* name;
    std::function<std::string(net::TcpClient&)> meetTheVanishedRelay;
  };
  const Case cases[] = {
      {"only reading: a poll finds out", pollUntilItFails},
      {"a line sent after it vanished: the kernel takes it, a poll finds out",
       [](net::TcpClient& client) {
         client.writeLn("ann> anyone there?");
         return pollUntilItFails(client);
       }},
      {"sending on: a send finds out",
       [](net::TcpClient& client) {
         return errorWithin(kNoticedWithin, [&] {
           client.writeLn("ann> anyone there?");
           std::this_thread::sleep_for(100ms);
         });
       }},
  };
  TestListener listener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::TcpClient::Settings settings{"127.0.0.1", listener.port(), 2s};
    settings.deadPeerRule = kQuickDeadPeerRule;
    net::TcpClient client(settings);
    client.connect();
    TestPeer relay = listener.accept();
    loopback->vanish(listener.port());
    EXPECT_EQ(c.meetTheVanishedRelay(client), "Socket Error # 10060\r\nConnection timed out.");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(errorText([&] { client.writeLn("x"); }), "Connection Closed Gracefully.");
    loopback->restore();
    client.connect();
    expectConnectedTo(client, listener);
  }
}

}  // namespace
