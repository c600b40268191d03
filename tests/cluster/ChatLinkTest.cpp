// The relay's link to a chat, in this process, against an engine of the
// test's own: the order every relay delivers, the outbox that waits while
// the engine is away, the mending of what the client library drops when
// the relay delivers slowly, no history, and the stream a relay makes or
// finds. Runs under ThreadSanitizer too (label concurrency).

#include "server/cluster/ChatLink.h"
#include "protocol/Protocol.h"
#include "server/cluster/Nats.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/ChatCheck.h"
#include "tests/cluster/NatsCluster.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using cluster_tests::chatLine;
using cluster_tests::NatsCluster;
using server::cluster::ChatLink;
using server::cluster::ChatTuning;
using server::cluster::ClusterSettings;
using testing_support::waitUntil;

// What one link delivered and said, gathered from the library's thread.
class Sink {
 public:
  ChatLink::Deliver deliver(std::chrono::milliseconds pause = 0ms) {
    return [this, pause](std::string_view wire, const std::vector<server::cluster::Sender>& senders) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      std::lock_guard lock(mutex_);
      std::size_t at = received_.size();
      received_.append(wire);
      for (const auto& sender : senders) {
        for (const std::string& line : cluster_tests::linesOf(received_.substr(at, sender.bytes)))
          senderOf_[line] = sender.name;
        at += sender.bytes;
      }
    };
  }
  ChatLink::Report report() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      said_.push_back(line);
    };
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> said() {
    std::lock_guard lock(mutex_);
    return said_;
  }
  // The sender a line was delivered as coming from (the last time).
  std::string senderOf(const std::string& line) {
    std::lock_guard lock(mutex_);
    return senderOf_.count(line) ? senderOf_[line] : "(none)";
  }
  bool receivedAtLeast(std::size_t bytes, std::chrono::milliseconds limit = 60s) {
    return waitUntil([&] { return received().size() >= bytes; }, limit, 10ms);
  }

 private:
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> said_;
  std::map<std::string, std::string> senderOf_;
};

// A plain client of the engine, beside the links: it publishes as fast as
// the engine takes messages, makes a stream by hand as an administrator
// may, and reads a stream's state.
class PlainClient {
 public:
  explicit PlainClient(const std::string& url) {
    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) throw std::runtime_error("cannot reach " + url);
    connection_.reset(connection);
    jsCtx* js = nullptr;
    server::cluster::nats::require(natsConnection_JetStream(&js, connection, nullptr));
    js_.reset(js);
  }
  jsCtx* js() const noexcept { return js_.get(); }

  // `name` on the one subject `subject`, with what `set` changes.
  void makeStream(const char* name, const char* subject, const std::function<void(jsStreamConfig&)>& set) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {subject};
    config.Name = name;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    set(config);
    server::cluster::nats::require(js_AddStream(nullptr, js(), &config, nullptr, nullptr));
  }

  // Deletes every push consumer of `stream` (the relays' feeds), as an
  // administrator may, or a node that dies with them; returns how many.
  int deletePushConsumers(const char* stream) {
    jsConsumerInfoList* raw = nullptr;
    server::cluster::nats::require(js_Consumers(&raw, js(), stream, nullptr, nullptr));
    int deleted = 0;
    for (int i = 0; i < raw->Count; ++i)
      if (raw->List[i]->Config->DeliverSubject &&
          js_DeleteConsumer(js(), stream, raw->List[i]->Name, nullptr, nullptr) == NATS_OK)
        ++deleted;
    jsConsumerInfoList_Destroy(raw);
    return deleted;
  }

  server::cluster::nats::StreamInfo info(const char* stream) {
    jsStreamInfo* info = nullptr;
    server::cluster::nats::require(js_GetStreamInfo(&info, js(), stream, nullptr, nullptr));
    return server::cluster::nats::StreamInfo(info);
  }

  // Publishes and waits for the engine's answer; `id` empty: none.
  void publish(const std::string& data, const std::string& id = "", const char* subject = "lanchat.lanchat") {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = id.empty() ? nullptr : id.c_str();
    server::cluster::nats::require(
        js_Publish(nullptr, js(), subject, data.data(), static_cast<int>(data.size()), &options, nullptr));
  }

  // The id the message at `sequence` of `stream` was published with.
  std::string idOf(const char* stream, std::uint64_t sequence) {
    natsMsg* raw = nullptr;
    server::cluster::nats::require(js_GetMsg(&raw, js(), stream, sequence, nullptr, nullptr));
    const server::cluster::nats::Message message(raw);
    const char* id = nullptr;
    return natsMsgHeader_Get(raw, "Nats-Msg-Id", &id) == NATS_OK && id ? id : "";
  }


 private:
  server::cluster::nats::Connection connection_;
  server::cluster::nats::Context js_;  // goes first
};

class ChatLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
    engine = std::make_unique<NatsCluster>(nodes());
  }
  virtual int nodes() const { return 1; }

  std::unique_ptr<ChatLink> link(Sink& sink, const std::string& chat = "lanchat", ChatTuning tuning = {},
                                 std::chrono::milliseconds pause = 0ms) {
    ClusterSettings settings{server::cluster::parseEngineUrls(engine->urls()), chat};
    return std::make_unique<ChatLink>(settings, sink.deliver(pause), sink.report(), tuning);
  }

  void stopEngine() {
    for (int node = 0; node < engine->size(); ++node) engine->kill(node);
  }
  void startEngine() {
    for (int node = 0; node < engine->size(); ++node) engine->start(node);
  }

  std::unique_ptr<NatsCluster> engine;
};

TEST_F(ChatLinkTest, ThreeLinksDeliverOneOrderAndAnotherChatNothing) {
  Sink a, b, c, other;
  auto links = std::vector<std::unique_ptr<ChatLink>>{};
  links.push_back(link(a));
  links.push_back(link(b));
  links.push_back(link(c));
  auto elsewhere = link(other, "elsewhere");
  const std::map<int, int> sent{{0, 300}, {1, 300}, {2, 300}};
  cluster_tests::onThreads(3, [&](std::size_t k) {
    for (int i = 0; i < 300; ++i) links[k]->publish(chatLine(static_cast<int>(k), i));
  });
  const std::size_t bytes = cluster_tests::bytesOf(sent);
  for (Sink* sink : {&a, &b, &c}) ASSERT_TRUE(sink->receivedAtLeast(bytes));
  std::this_thread::sleep_for(300ms);  // anything doubled would come now
  cluster_tests::expectOneOrder({a.received(), b.received(), c.received()}, sent);
  EXPECT_EQ(other.received(), "");
}

// 64 batches of 1 KiB into an outbox of 4 KiB while the engine is away: the
// publishing thread waits at the limit (a relay's connection thread would
// stop reading its client), and once the engine is back every line comes,
// once, in order.
TEST_F(ChatLinkTest, AFullOutboxWaitsWhileTheEngineIsAwayAndDropsNothing) {
  Sink sink;
  ChatTuning tuning;
  tuning.outboxLimit = 4096;
  auto chat = link(sink, "lanchat", tuning);
  stopEngine();
  std::atomic<int> published{0};
  const std::string padding(1000, 'p');
  auto publishing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) {
      chat->publish("s0 " + std::to_string(i) + " " + padding + "\r\n");
      published.store(i + 1);
    }
  });
  std::this_thread::sleep_for(1s);
  EXPECT_LE(published.load(), 5) << "the outbox took more than its limit";
  startEngine();
  ASSERT_EQ(publishing.wait_for(60s), std::future_status::ready);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "s0 " + std::to_string(i) + " " + padding + "\r\n";
  ASSERT_TRUE(sink.receivedAtLeast(expected.size()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.received(), expected);
  const auto said = sink.said();
  ASSERT_EQ(said.size(), 2u) << "one line when the outage starts, one when it ends";
  EXPECT_NE(said[0].find("takes no lines"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("takes lines again"), std::string::npos) << said[1];
}

// Every delivery names who sent which of its lines, so that a relay can
// pace them by their original senders: each connection thread of a relay
// is one sender, the same for every relay that delivers its lines, and no
// other relay's, nor a plain publisher's.
TEST_F(ChatLinkTest, DeliveriesNameTheOriginalSenderOfEachLine) {
  Sink a, b;
  auto first = link(a);
  auto second = link(b);
  const std::map<int, int> sent{{0, 100}, {1, 100}, {2, 100}};
  cluster_tests::onThreads(3, [&](std::size_t k) {
    for (int i = 0; i < 100; ++i) (k < 2 ? first : second)->publish(chatLine(static_cast<int>(k), i));
  });
  PlainClient(engine->url(0)).publish("plain\r\n");
  const std::size_t bytes = cluster_tests::bytesOf(sent) + 7;
  ASSERT_TRUE(a.receivedAtLeast(bytes));
  ASSERT_TRUE(b.receivedAtLeast(bytes));
  std::set<std::string> names;
  for (int k = 0; k < 3; ++k) {
    const std::string name = a.senderOf("s" + std::to_string(k) + " 0");
    EXPECT_FALSE(name.empty());
    names.insert(name);
    for (int i = 0; i < 100; ++i) {
      const std::string line = "s" + std::to_string(k) + " " + std::to_string(i);
      EXPECT_EQ(a.senderOf(line), name) << line;
      EXPECT_EQ(b.senderOf(line), name) << line;
    }
  }
  names.insert(a.senderOf("plain"));
  EXPECT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
}

// A link that delivers slowly (as a relay whose broadcast waits for slow
// readers does), with a small queue: what does not fit is dropped there,
// and fetched from the stream in its turn. The messages come from a plain
// publisher, one line each and as fast as the engine takes them, so that
// they pile up.
TEST_F(ChatLinkTest, WhatASlowDeliveryCannotHoldIsFetchedInOrder) {
  Sink slow;
  ChatTuning small;
  small.consumer.queueBytes = 200;
  auto reader = link(slow, "lanchat", small, 1ms);
  const std::map<int, int> sent{{0, 1000}};
  PlainClient plain(engine->url(0));
  for (int i = 0; i < 1000; ++i) {
    const std::string line = chatLine(0, i);
    ASSERT_EQ(js_PublishAsync(plain.js(), "lanchat.lanchat", line.data(), static_cast<int>(line.size()), nullptr),
              NATS_OK);
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 30000;
  EXPECT_EQ(js_PublishAsyncComplete(plain.js(), &wait), NATS_OK);
  const std::size_t bytes = cluster_tests::bytesOf(sent);
  ASSERT_TRUE(slow.receivedAtLeast(bytes)) << "lines never came: " << slow.received().size() << " of " << bytes;
  std::this_thread::sleep_for(300ms);
  cluster_tests::expectOneOrder({slow.received()}, sent);
}

// A link whose broadcast is slow (its readers are) holds back its own
// lines: what it has taken and not yet delivered stays within its outbox
// and a few messages, and the rest waits where its clients sent it from
// (here the publishing thread).
TEST_F(ChatLinkTest, ARelaysLinesDoNotRunFarAheadOfItsOwnBroadcast) {
  using server::cluster::Publisher;
  Sink sink;
  ChatTuning small;
  small.outboxLimit = 64 * 1024;
  auto chat = link(sink, "lanchat", small, 20ms);
  const std::string line = std::string(1022, 'f') + "\r\n";
  constexpr int kLines = 4000;
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> done{false};
  std::size_t mostAhead = 0;
  std::thread watch([&] {
    while (!done.load()) {
      mostAhead = std::max(mostAhead, taken.load() - std::min(taken.load(), sink.received().size()));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < kLines; ++i) {
    chat->publish(line);
    taken.fetch_add(line.size());
  }
  EXPECT_TRUE(sink.receivedAtLeast(kLines * line.size()));
  done.store(true);
  watch.join();
  EXPECT_LE(mostAhead, small.outboxLimit + (Publisher::kMessagesAhead + 2) * Publisher::kMessageBytes);
}

// The engine stores a message and its answer is lost: the publisher tries
// the same message again, under the same id, before the link has seen it
// come back (its delivery is slow), and the engine stores it once. When
// the stream remembers ids for 1 s only (one made by hand) and the answers
// keep being lost, a try past the window would be stored again: the
// publisher first looks into the stream, through the link's own consumer,
// and finds the message there.
TEST_F(ChatLinkTest, AMessageWhoseAcknowledgementsAreLostIsStoredOnce) {
  struct Case {
    const char* name;
    const char* chat;
    std::int64_t windowNs;  // 0: the stream a relay makes
    int acksToLose;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"the first answer lost, the next try within the window", "lanchat", 0, 1, 1s},
      {"every answer lost, tries past a window of 1 s", "short", 1'000'000'000, 1000, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = std::string("lanchat_") + c.chat;
    if (c.windowNs > 0)
      PlainClient(engine->url(0)).makeStream(stream.c_str(), ("lanchat." + std::string(c.chat)).c_str(),
                                             [&](jsStreamConfig& config) { config.Duplicates = c.windowNs; });
    Sink sink;
    ChatTuning losing;
    losing.acksToLose = c.acksToLose;
    auto chat = link(sink, c.chat, losing, c.pause);
    chat->publish("once\r\n");
    ASSERT_TRUE(sink.receivedAtLeast(6));
    std::this_thread::sleep_for(1500ms);  // a second copy would be delivered by now
    EXPECT_EQ(sink.received(), "once\r\n");
    EXPECT_EQ(PlainClient(engine->url(0)).info(stream.c_str())->State.Msgs, 1u);
  }
}

// A link gets what is sent after it started, and nothing from before: also
// after the whole engine was away before it had received anything (the
// client library's consumer, made again, would start at the stream's
// beginning).
TEST_F(ChatLinkTest, NoHistoryAtStartNorAfterTheEngineWasAway) {
  Sink early;
  auto first = link(early);
  for (int i = 0; i < 20; ++i) first->publish(chatLine(0, i));
  ASSERT_TRUE(early.receivedAtLeast(cluster_tests::bytesOf({{0, 20}})));
  Sink late;
  auto second = link(late);
  stopEngine();
  std::this_thread::sleep_for(3s);  // the heartbeats stop: the library gives its consumer up
  startEngine();
  ASSERT_TRUE(engine->waitHealthy(30s));
  first->publish("new\r\n");
  ASSERT_TRUE(late.receivedAtLeast(5));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(late.received(), "new\r\n");
}

std::size_t countOf(const std::vector<std::string>& said, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(said.begin(), said.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// Anyone who reads the stream learns a relay's id prefix; a message
// published under it (a high number, the next number, the next number with
// a token seen in an earlier id) is just another line of the chat, and the
// relay's own lines after it still go out.
TEST_F(ChatLinkTest, AMessageUnderAForgedIdIsAnotherLineAndTheRelaysOwnLinesStillGo) {
  Sink sink;
  auto chat = link(sink);
  chat->publish("first\r\n");
  ASSERT_TRUE(sink.receivedAtLeast(7));
  PlainClient plain(engine->url(0));
  const std::string id = plain.idOf("lanchat_lanchat", plain.info("lanchat_lanchat")->State.LastSeq);
  const std::size_t dot = id.find('.');
  ASSERT_NE(dot, std::string::npos) << id;
  const std::string prefix = id.substr(0, dot + 1);
  const std::string token = id.substr(id.rfind('.') + 1);
  const std::string forged[] = {prefix + "999999999", prefix + "2", prefix + "2." + token, prefix + "3.x"};
  std::string expected = "first\r\n";
  for (std::size_t i = 0; i < std::size(forged); ++i) {
    const std::string line = "forged " + std::to_string(i) + "\r\n";
    plain.publish(line, forged[i]);
    expected += line;
  }
  for (int i = 0; i < 40; ++i) {
    chat->publish(chatLine(0, i));
    expected += chatLine(0, i);
  }
  ASSERT_TRUE(sink.receivedAtLeast(expected.size(), 30s)) << sink.received();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.received(), expected);
}

// Messages anybody publishes on the chat's subject reach the relay's
// clients by the rules their own lines obey: cut at LF, one CR before it
// dropped, no empty lines, any other byte as it is, CR LF after each line;
// a message with a line over the limit is dropped whole, with one line on
// stderr for each stretch of such messages.
TEST_F(ChatLinkTest, WhatOthersPublishObeysTheLineRules) {
  using protocol::kMaxLineLength;
  struct Case {
    std::string published;
    std::string delivered;
  };
  const std::string longest(kMaxLineLength, 'x');
  const std::string binary("\x00\x01\xff\x7f \r\x1b[2J", 11);
  const Case cases[] = {
      {"", ""},
      {"\r\n\n\r\n", ""},
      {"bare\nlf\n", "bare\r\nlf\r\n"},
      {"no end", "no end\r\n"},
      {"cr\r\r\nends with cr\r", "cr\r\r\nends with cr\r\n"},  // the message's end ends its line
      {binary, binary + "\r\n"},
      {longest + "\n", longest + "\r\n"},
      {longest + "x\n", ""},                        // over the limit: a stretch begins
      {"fine\n" + longest + "\r\r\n", ""},          // one long line drops the whole message
      {"between\r\n", "between\r\n"},               // the stretch ends
      {std::string(200'001, 'h'), ""},               // a second stretch
  };
  Sink sink;
  auto chat = link(sink);
  PlainClient plain(engine->url(0));
  std::string expected;
  for (const Case& c : cases) {
    plain.publish(c.published);
    expected += c.delivered;
  }
  chat->publish("end\r\n");
  expected += "end\r\n";
  ASSERT_TRUE(sink.receivedAtLeast(expected.size(), 20s)) << sink.received().size() << " of " << expected.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sink.received() == expected) << ::testing::PrintToString(sink.received().substr(0, 200));
  EXPECT_EQ(countOf(sink.said(), "with a line over 16384 bytes are not passed on"), 2u)
      << ::testing::PrintToString(sink.said());
}

// A publisher that is not a relay sends a burst of 100,000 one-line
// messages as fast as the engine takes them, more than the client
// library's pending limit (65,536 messages) would hold at once. Every relay
// must still pass every line on once, in order, and the chat go on after.
TEST_F(ChatLinkTest, ABurstOfAHundredThousandMessagesIsPassedOnWholeAndTheChatGoesOn) {
  Sink a, b;
  auto first = link(a);
  auto second = link(b);
  PlainClient plain(engine->url(0));
  constexpr int kBurst = 100'000;
  const std::map<int, int> sent{{0, kBurst}, {1, 1}};
  for (int i = 0; i < kBurst; ++i) {
    const std::string line = chatLine(0, i);
    ASSERT_EQ(js_PublishAsync(plain.js(), "lanchat.lanchat", line.data(), static_cast<int>(line.size()), nullptr),
              NATS_OK);
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 60000;
  ASSERT_EQ(js_PublishAsyncComplete(plain.js(), &wait), NATS_OK);
  first->publish(chatLine(1, 0));
  for (Sink* sink : {&a, &b}) {
    ASSERT_TRUE(sink->receivedAtLeast(cluster_tests::bytesOf(sent), 60s)) << sink->received().size() << " bytes";
    cluster_tests::expectOneOrder({sink->received()}, sent);
  }
}

// A relay's feed is gone from the engine (deleted here) while the client
// library takes a long time to notice (its heartbeat set to a minute): the
// stream grows, the feed stays behind, and the relay makes it again after
// the newest line it delivered, says so once, and skips and doubles
// nothing. A relay with the usual heartbeat beside it has the library mend
// its own feed.
TEST_F(ChatLinkTest, AFeedThatStaysBehindTheStreamIsMadeAgainFromWhereItStopped) {
  Sink slowToNotice, usual;
  ChatTuning longHeartbeat;
  longHeartbeat.consumer.heartbeat = 60s;
  auto first = link(slowToNotice, "lanchat", longHeartbeat);
  auto second = link(usual);
  first->publish("before\r\n");
  ASSERT_TRUE(slowToNotice.receivedAtLeast(8));
  ASSERT_TRUE(usual.receivedAtLeast(8));
  ASSERT_EQ(PlainClient(engine->url(0)).deletePushConsumers("lanchat_lanchat"), 2);
  const std::map<int, int> sent{{0, 20}, {1, 20}};
  for (int i = 0; i < 20; ++i) {
    first->publish(chatLine(0, i));
    second->publish(chatLine(1, i));
    std::this_thread::sleep_for(50ms);
  }
  for (Sink* sink : {&slowToNotice, &usual}) {
    ASSERT_TRUE(sink->receivedAtLeast(8 + cluster_tests::bytesOf(sent), 20s)) << sink->received();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink->received().substr(0, 8), "before\r\n");
    cluster_tests::expectOneOrder({sink->received().substr(8)}, sent);
  }
  EXPECT_EQ(countOf(slowToNotice.said(), "reading of the chat's stream stopped at message"), 1u)
      << ::testing::PrintToString(slowToNotice.said());
}

// The engine came back without the chat's stream (its store was wiped; here
// the stream is deleted): each relay finds it missing, or made anew by
// another relay, says so once, and the chat goes on through the new one,
// with the lines sent meanwhile.
TEST_F(ChatLinkTest, AStreamTheEngineLostIsMadeAgainWithOneLineAndTheChatGoesOn) {
  Sink a, b;
  auto first = link(a);
  auto second = link(b);
  first->publish("before\r\n");
  ASSERT_TRUE(a.receivedAtLeast(8));
  ASSERT_TRUE(b.receivedAtLeast(8));
  PlainClient plain(engine->url(0));
  server::cluster::nats::require(js_DeleteStream(plain.js(), "lanchat_lanchat", nullptr, nullptr));
  std::string expected = "before\r\n";
  for (int i = 0; i < 20; ++i) {
    (i % 2 ? second : first)->publish(chatLine(i % 2, i / 2));
    expected += chatLine(i % 2, i / 2);
    std::this_thread::sleep_for(50ms);
  }
  for (Sink* sink : {&a, &b}) {
    ASSERT_TRUE(sink->receivedAtLeast(expected.size(), 30s)) << sink->received();
    std::this_thread::sleep_for(300ms);
    cluster_tests::expectOneOrder({sink->received().substr(8)}, {{0, 10}, {1, 10}});
    EXPECT_EQ(countOf(sink->said(), "stream lanchat_lanchat was"), 1u) << ::testing::PrintToString(sink->said());
  }
  const auto info = plain.info("lanchat_lanchat");
  EXPECT_EQ(info->Config->MaxAge, 3600LL * 1'000'000'000);
  EXPECT_EQ(info->Config->MaxBytes, 256LL << 20);
}

TEST_F(ChatLinkTest, AStreamThatExistsWithOtherSettingsIsUsedAsItIsWithOneLine) {
  PlainClient(engine->url(0)).makeStream("lanchat_handmade", "lanchat.handmade", [](jsStreamConfig& c) {
    c.MaxAge = 600'000'000'000;  // 10 min
    c.Storage = js_MemoryStorage;
  });
  Sink sink;
  auto chat = link(sink, "handmade");
  chat->publish("through it\r\n");
  ASSERT_TRUE(sink.receivedAtLeast(12));
  EXPECT_EQ(sink.received(), "through it\r\n");
  const auto said = sink.said();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "the chat's stream lanchat_handmade exists with other settings (max age 10 min, not 60 min; byte limit "
            "none, not 256 MiB; storage memory, not file); this relay uses it as it is");
  Sink again;
  auto second = link(again);  // a stream made by a relay: nothing to say
  EXPECT_TRUE(again.said().empty());
}

class ChatLinkOnThreeNodes : public ChatLinkTest {
  int nodes() const override { return 3; }
};

TEST_F(ChatLinkOnThreeNodes, TheStreamIsMadeWithThreeCopiesAnHourAndAByteLimit) {
  Sink sink;
  auto chat = link(sink, "office");
  const auto info = PlainClient(engine->url(1)).info("lanchat_office");
  EXPECT_EQ(info->Config->Replicas, 3);
  EXPECT_EQ(info->Config->MaxAge, 3600LL * 1'000'000'000);
  EXPECT_EQ(info->Config->MaxBytes, 256LL << 20);
  EXPECT_EQ(info->Config->Discard, js_DiscardOld);
  ASSERT_EQ(info->Config->SubjectsLen, 1);
  EXPECT_STREQ(info->Config->Subjects[0], "lanchat.office");
}

TEST_F(ChatLinkTest, OnOneNodeTheStreamHasOneCopy) {
  Sink sink;
  auto chat = link(sink, "solo");
  EXPECT_EQ(chat->stream().replicas, 1);
}

}  // namespace
