// Relays sharing one chat through an engine, as programs: three Server
// programs (headless, each on a port of its own) on a three-node engine,
// with plain TCP clients on each. One order for every client, and each
// fault of the engine and of a relay costs what it should and no more.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/ChatCheck.h"
#include "tests/cluster/NatsCluster.h"
#include "tests/cluster/RelayProgram.h"
#include "tests/programs/RelayModes.h"
#include "tests/support/Ports.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using cluster_tests::chatLine;
using cluster_tests::chatLines;
using cluster_tests::NatsCluster;
using cluster_tests::RelayProgram;
using testing_support::Process;
using testing_support::TestPeer;

using Relays = std::vector<std::unique_ptr<RelayProgram>>;

// Time for lines that waited out a fault to come.
constexpr auto kDeliveryLimit = 60s;

// Fixture that gives each test its own three-node engine, with the relays and clients as locals of
// the test body. Those locals end before TearDown, so the relays are gone before the fixture drops
// the engine they talk to.
class ClusterChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so no test meets the
    // null engine.
    if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
    engine = std::make_unique<NatsCluster>(3);
  }

  // `count` relays of `chat` on the engine, each listening.
  Relays startRelays(std::size_t count, const std::string& chat = "lanchat") {
    Relays relays;
    // One freePorts call for all relays keeps their ports different. All programs are started
    // before the first is waited for, so their start-up times overlap.
    for (std::uint16_t port : cluster_tests::freePorts(count))
      relays.push_back(std::make_unique<RelayProgram>(port, engine->urls(), chat));
    // A relay that does not listen is a non-fatal failure, and the vector still has `count`
    // entries, so a test may index it.
    for (auto& relay : relays)
      if (!relay->listening()) ADD_FAILURE() << "a relay did not start: " << relay->stderrText();
    return relays;
  }

  // Sends each sender's lines, `perSend` at a time with `pause` between,
  // while every client reads; returns what each client read.
  std::vector<std::string> chat(std::vector<TestPeer>& peers, const std::map<int, int>& sent, int perSend,
                                std::chrono::milliseconds pause, const std::function<void()>& meanwhile = {}) {
    // Written by the readers' thread alone and looked at only after its join, so it needs no lock.
    std::vector<std::string> received;
    // Reading starts before the first line is sent, so clients take lines in while others still
    // send. A run with a lost line ends at kDeliveryLimit instead of hanging.
    std::thread readers([&] { received = cluster_tests::readOnThreads(peers, cluster_tests::bytesOf(sent), kDeliveryLimit); });
    std::thread senders([&] {
      cluster_tests::onThreads(sent.size(), [&](std::size_t k) {
        // The thread's number serves as the key in `sent` and as the index in `peers`. The keys
        // must therefore run from 0 without a gap, with a peer for each, or at() throws.
        const int sender = static_cast<int>(k);
        for (int first = 0; first < sent.at(sender); first += perSend) {
          // min() trims the last batch: 10 lines at 4 a time go as 4, 4 and 2.
          peers[k].send(chatLines(sender, first, std::min(perSend, sent.at(sender) - first)));
          std::this_thread::sleep_for(pause);
        }
      });
    });
    // Runs on the calling thread while both other threads work, so a fault made here falls into
    // live traffic.
    if (meanwhile) meanwhile();
    senders.join();
    readers.join();
    return received;
  }

  // What the relays and the engine's nodes said, for a failure's message.
  std::string said(Relays& relays) {
    std::string text;
    for (auto& relay : relays) text += "--- relay on " + std::to_string(relay->port()) + ":\n" + relay->stderrText();
    return text + engine->logs();
  }

  std::unique_ptr<NatsCluster> engine;
};

// Counts hits by searching on from one character after the last, so overlapping hits count too:
// "aa" is in "aaa" twice.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ClusterChat, FourSendersOverThreeRelaysGiveEveryClientOneSequenceEachLineOnce) {
  Relays relays = startRelays(3);
  // Clients 0-3 send (on relays 0, 1, 2, 0) and read; 4-9 read only, two on each relay.
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 3);
  // Of the nine clients relay 0 has 0, 3 and 6, and two of these send. The tenth gives it a second
  // client that only reads, as the other relays have.
  peers.emplace_back(relays[0]->port());
  ASSERT_TRUE(cluster_tests::settled(peers)) << said(relays);
  const std::map<int, int> sent{{0, 1000}, {1, 1000}, {2, 1000}, {3, 1000}};
  // Each sender's 1000 lines go in 20 batches of 50, all four senders at once, so the relays
  // compete for places in the sequence.
  cluster_tests::expectOneOrder(chat(peers, sent, 50, 1ms), sent);
}

TEST_F(ClusterChat, AnEngineNodeKilledMidChatLosesAndDoublesNothing) {
  Relays relays = startRelays(3);
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 3);
  ASSERT_TRUE(cluster_tests::settled(peers)) << said(relays);
  // The stream's name is "lanchat_" and the chat's name, here the default "lanchat"; the chat
  // "office" further down has "lanchat_office".
  const std::optional<int> leader = engine->streamLeader("lanchat_lanchat");
  // Fatal, because the kill below dereferences the leader.
  ASSERT_TRUE(leader) << "the chat's stream has no leader";
  const std::map<int, int> sent{{0, 400}, {1, 400}, {2, 400}};
  // The stream's leader goes while lines are on their way: relays that
  // talked to it move to another node, the stream elects another leader.
  const auto received = chat(peers, sent, 4, 10ms, [&] {
    // 400 lines at 4 a time make 100 batches with 10 ms after each, so sending takes a second or
    // more. A kill after 300 ms leaves lines still to be sent.
    std::this_thread::sleep_for(300ms);
    engine->kill(*leader);
  });

  cluster_tests::expectOneOrder(received, sent);
  // Asked without waiting: losing a node must not have ended any relay.
  for (auto& relay : relays) EXPECT_FALSE(relay->process().waitExit(0ms)) << relay->stderrText();
}

TEST_F(ClusterChat, TheWholeEngineAwayForFiveSecondsCostsAPauseAndNoLine) {
  Relays relays = startRelays(3);
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 2);
  ASSERT_TRUE(cluster_tests::settled(peers)) << said(relays);
  const std::map<int, int> before{{0, 50}, {1, 50}, {2, 50}};
  cluster_tests::expectOneOrder(chat(peers, before, 10, 1ms), before);
  for (auto& peer : peers) peer.received.clear();

  for (int node = 0; node < engine->size(); ++node) engine->kill(node);
  const auto down = std::chrono::steady_clock::now();
  const std::map<int, int> meanwhile{{0, 300}, {1, 300}, {2, 300}};
  const auto received = chat(peers, meanwhile, 20, 50ms, [&] {
    std::this_thread::sleep_until(down + 5s);
    for (int node = 0; node < engine->size(); ++node) engine->start(node);
  });
  cluster_tests::expectOneOrder(received, meanwhile);
  if (HasFailure()) ADD_FAILURE() << said(relays);
  for (auto& peer : peers) EXPECT_EQ(peer.readFor(0ms).size(), peer.received.size()) << "a client lost its relay";
  for (auto& relay : relays) {
    const std::string said = relay->stderrText();
    EXPECT_EQ(countOf(said, "takes no lines"), 1u) << said;
    EXPECT_EQ(countOf(said, "takes lines again"), 1u) << said;
    EXPECT_LT(said.find("takes no lines"), said.find("takes lines again")) << said;
  }
}

TEST_F(ClusterChat, AKilledRelayEndsItsClientsAloneAndALaterRelayGetsOnlyNewLines) {
  Relays relays = startRelays(3);
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 1);
  ASSERT_TRUE(cluster_tests::settled(peers)) << said(relays);
  relays[2]->process().signal(SIGKILL);
  // SIGKILL leaves the relay no chance to close in order, so any end of the connection will do.
  // The SIGTERM test below insists on Eof.
  EXPECT_NE(peers[2].readToEnd(10s), TestPeer::End::Open) << "the killed relay's client saw no end";

  peers[0].send("after the kill\r\n");
  EXPECT_EQ(peers[0].readBytesAndAnyExtra(16), "after the kill\r\n");
  EXPECT_EQ(peers[1].readBytesAndAnyExtra(16), "after the kill\r\n");

  // No chat is named here. The program's default has to be the "lanchat" that startRelays passes,
  // or the new line would not reach this relay.
  RelayProgram later(testing_support::freePort(), engine->urls());
  ASSERT_TRUE(later.listening()) << later.stderrText();
  std::vector<TestPeer> latePeers;
  latePeers.emplace_back(later.port());
  // The second late client sits on an old relay, so settling covers the way between the old relays
  // and the new one.
  latePeers.emplace_back(relays[0]->port());
  ASSERT_TRUE(cluster_tests::settled(latePeers)) << "later relay:\n" << later.stderrText() << said(relays);
  peers[1].send("new\r\n");
  // The line sent after the kill is already in the stream, yet the answer must be the new line
  // alone: a relay joins at the stream's end.
  EXPECT_EQ(latePeers[0].readBytesAndAnyExtra(5), "new\r\n") << "the later relay gave history, or not the new line";
  EXPECT_EQ(peers[0].readBytesAndAnyExtra(24), "after the kill\r\nsettle\r\nnew\r\n");
}

TEST_F(ClusterChat, TwoChatsOnOneEngineDoNotSeeEachOthersLines) {
  Relays alpha = startRelays(2, "alpha");
  Relays beta = startRelays(1, "beta");
  std::vector<TestPeer> alphas = cluster_tests::clientsOf(alpha, 1);
  std::vector<TestPeer> betas = cluster_tests::clientsOf(beta, 1);
  ASSERT_TRUE(cluster_tests::settled(alphas)) << said(alpha);
  ASSERT_TRUE(cluster_tests::settled(betas)) << said(beta);
  // Both lines are sent before anything is read, so one that strayed into the other chat would
  // show up as extra bytes there. The second alpha client is on another relay and gets its line
  // through the engine.
  alphas[0].send("to alpha\r\n");
  betas[0].send("to beta\r\n");
  EXPECT_EQ(alphas[1].readBytesAndAnyExtra(10, 1s), "to alpha\r\n");
  EXPECT_EQ(alphas[0].readBytesAndAnyExtra(10, 1s), "to alpha\r\n");
  EXPECT_EQ(betas[0].readBytesAndAnyExtra(9, 1s), "to beta\r\n");
}

TEST_F(ClusterChat, SigtermEndsAClusterRelayInOrderAlsoWithTheEngineAway) {
  Relays relays = startRelays(2);
  // The third with its window (offscreen): its close decides the exit code too.
  relays.push_back(std::make_unique<RelayProgram>(testing_support::freePort(), engine->urls(), "lanchat",
                                                  std::vector<std::string>{}, testing_support::kOffscreen));
  ASSERT_TRUE(relays[2]->listening()) << relays[2]->stderrText();
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 1);
  ASSERT_TRUE(cluster_tests::settled(peers)) << said(relays);
  relays[0]->process().signal(SIGTERM);
  EXPECT_EQ(peers[0].readToEnd(10s), TestPeer::End::Eof);
  EXPECT_EQ(relays[0]->process().waitExit(10s), 0) << relays[0]->stderrText();

  for (int node = 0; node < engine->size(); ++node) engine->kill(node);
  for (std::size_t r : {1u, 2u}) {
    peers[r].send("while the engine is away\r\n");  // waits in the relay's outbox
    peers[r].send("and another\r\n");
  }
  std::this_thread::sleep_for(300ms);  // read by the relays
  for (std::size_t r : {1u, 2u}) {
    SCOPED_TRACE(r == 1 ? "headless" : "windowed");
    const auto asked = std::chrono::steady_clock::now();
    relays[r]->process().signal(SIGTERM);
    EXPECT_EQ(peers[r].readToEnd(10s), TestPeer::End::Eof);
    // The lines its outbox still held are lost: said with their number, and
    // the exit code says the end was not clean.
    EXPECT_EQ(relays[r]->process().waitExit(10s), 1) << relays[r]->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    const std::string said = relays[r]->stderrText();
    EXPECT_EQ(countOf(said, "2 lines of this relay's clients never reached the chat's engine before the end: lost"),
              1u)
        << said;
  }
}

// SIGTERM while the relay waits for its engine at start (no node answers)
// ends it at once, in order: nothing was listening yet, nothing is lost.
class ClusterStart : public ::testing::TestWithParam<program_tests::RelayMode> {};

TEST_P(ClusterStart, SigtermWhileWaitingForTheEngineEndsAtOnce) {
  const std::vector<std::uint16_t> ports = cluster_tests::freePorts(2);
  Process relay({SERVER_PATH, testing_support::loopbackAt(ports[1]), "--cluster",
                 "nats://127.0.0.1:" + std::to_string(ports[0])},
                *GetParam().env);
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  relay.signal(SIGTERM);
  ASSERT_EQ(relay.waitExit(20s), 0) << relay.stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // Qt's offscreen platform may say something of its own first.
  const std::string said = relay.stderrText();
  EXPECT_EQ(countOf(said, "Server: asked to end while joining the chat's engine: ended before listening\n"), 1u)
      << said;
  EXPECT_EQ(countOf(said, "Server: "), 1u) << said;
}

INSTANTIATE_TEST_SUITE_P(Modes, ClusterStart, ::testing::ValuesIn(program_tests::kRelayModes),
                         program_tests::relayModeName);

// ---- the command line ------------------------------------------------------

struct BadCluster {
  // What follows the program's path on the command line.
  std::vector<std::string> args;
  const char* line;  // the first line on stderr
};

TEST(ClusterArguments, BadClusterAndChatValuesExitTwoWithOneLine) {
  // The forms and their lines are tabled in tests/programs/CommandLineTest.cpp;
  // here the program itself, each kind once.
  const BadCluster cases[] = {
      {{"--cluster", "127.0.0.1:4222"}, "Server: bad --cluster URL \"127.0.0.1:4222\": it starts with nats:// or tls://"},
      {{"--cluster"}, "Server: Missing value after '--cluster'."},
      {{"--cluster", "nats://a:1", "--chat", "a.b"}, "Server: bad --chat name \"a.b\": only letters, digits, \"-\" and \"_\""},
      {{"--chat", "office"}, "Server: --chat names a chat of an engine: it needs --cluster"},
  };
  for (const BadCluster& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> command{SERVER_PATH};
    command.insert(command.end(), c.args.begin(), c.args.end());
    Process process(command, testing_support::kNoDisplay);
    ASSERT_EQ(process.waitExit(20s), 2) << process.stderrText();
    const std::string err = process.stderrText();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.line);
  }
}

TEST(ClusterArguments, NoReachableNodeExitsOneAfterTenSecondsNamingTheUrls) {
  // freePorts has closed its sockets again, so nothing listens on the first two and a connection
  // is refused at once. The ten seconds must come from the relay trying again, not from one slow
  // attempt.
  const std::vector<std::uint16_t> ports = cluster_tests::freePorts(3);
  const std::string urls =
      "nats://127.0.0.1:" + std::to_string(ports[0]) + ",nats://127.0.0.1:" + std::to_string(ports[1]);
  const std::uint16_t port = ports[2];
  const auto start = std::chrono::steady_clock::now();
  Process relay({SERVER_PATH, testing_support::loopbackAt(port), "--cluster", urls}, testing_support::kNoDisplay);
  ASSERT_EQ(relay.waitExit(30s), 1) << relay.stderrText();
  const auto took = std::chrono::steady_clock::now() - start;
  // The bounds lie around the relay's 10 s, with a second of slack below and more above for a slow
  // machine.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  const std::string err = relay.stderrText();
  EXPECT_EQ(countOf(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("within 10 s at nats://127.0.0.1:"), std::string::npos) << err;
  // The URLs were passed with a bare comma. A comma and a space can only come from the relay's own
  // list, which shows that it names the second URL too.
  EXPECT_NE(err.find(", nats://127.0.0.1:"), std::string::npos) << err;
  EXPECT_FALSE(testing_support::waitForListener(port, 0ms)) << "it listened without an engine";
}

}  // namespace

// ---- the service unit ---------------------------------------------------------

namespace {

// The unit's settings as its Environment= lines set them, NAME=VALUE words.
testing_support::Environment unitSettings() {
  std::ifstream unit(UNIT_SOURCE);
  testing_support::Environment settings;
  for (std::string line; std::getline(unit, line);) {
    if (!line.starts_with("Environment=")) continue;
    std::istringstream words(line.substr(std::string("Environment=").size()));
    for (std::string word; words >> word;) settings[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
  }
  return settings;
}

// The unit's start as installed: relay-service in a folder with the relay
// program beside it, which it runs with the settings that are set.
class ServiceStart {
 public:
  ServiceStart() {
    std::ifstream unit(UNIT_SOURCE);
    std::string line;
    while (std::getline(unit, line) && !line.starts_with("ExecStart=")) {
    }
    EXPECT_EQ(line, "ExecStart=@LANCHAT_PROGRAM_DIR@/relay-service");
    std::filesystem::copy_file(RELAY_SERVICE_SOURCE, folder_.path() / "relay-service");
    std::filesystem::create_symlink(SERVER_PATH, folder_.path() / "Server");
  }
  std::string path() const { return folder_.file("relay-service"); }
  std::string program() const { return folder_.file("Server"); }

 private:
  testing_support::TemporaryFolder folder_{"lanchat-service-start"};
};

// The words a process runs with, as ps shows them.
std::vector<std::string> commandLineOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
  return words;
}

}  // namespace

// An empty setting passes nothing: a plain relay's command line has no
// empty --cluster or --chat.
TEST_F(ClusterChat, TheServiceUnitTakesTheChatFromItsSettingsAndEmptyMeansNone) {
  struct Case {
    const char* name;
    std::string cluster, chat;
    std::vector<std::string> options;  // after the address
  };
  const Case cases[] = {
      {"on its own", "", "", {"--max-per-address", "64"}},
      {"one of a chat", engine->urls(), "office",
       {"--max-per-address", "64", "--cluster", engine->urls(), "--chat", "office"}}};
  const ServiceStart start;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testing_support::freePort();
    testing_support::Environment settings = unitSettings();
    ASSERT_EQ(settings.count("LANCHAT_CLUSTER") + settings.count("LANCHAT_CHAT"), 2u) << "the unit has the settings";
    settings.merge(testing_support::Environment(testing_support::kNoDisplay));
    settings["LANCHAT_ADDRESS"] = testing_support::loopbackAt(port);
    settings["LANCHAT_CLUSTER"] = c.cluster;
    settings["LANCHAT_CHAT"] = c.chat;
    Process relay(start.path(), settings);
    ASSERT_TRUE(testing_support::waitForListener(port, 20s)) << relay.stderrText();
    std::vector<std::string> command{start.program(), testing_support::loopbackAt(port)};
    command.insert(command.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(commandLineOf(relay.pid()), command);
    TestPeer peer(port);
    peer.send("through the unit\n");
    EXPECT_EQ(peer.readBytesAndAnyExtra(18), "through the unit\r\n");
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), 0) << relay.stderrText();
  }
  EXPECT_TRUE(engine->streamLeader("lanchat_office")) << "the second relay did not use the engine";
}
