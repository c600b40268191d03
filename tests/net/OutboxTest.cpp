// A connection's outbox over a socket pair, drained by its flusher: what the
// socket does not take waits in order and goes out as the peer reads; a
// peer that stops reading is dropped and what waited for it is let go.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/Outbox.h"
#include "tests/support/Chunks.h"
#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::chunkOf;
using testing_support::TestPeer;
using testing_support::waitUntil;

std::string numbered(char fill, std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += fill + std::to_string(i) + "\r\n";
  return text;
}

class OutboxOverPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer.emplace(TestPeer::accepted(fds[1]));
    const int small = 4096;  // so that the pair holds little
    ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    outbox = flusher.watch(ours);
    ASSERT_TRUE(outbox);
  }
  void TearDown() override {
    flusher.release(*outbox);
    ::close(ours);
  }
  net::Outbox::Offered offer(const net::Chunk& chunk) { return outbox->offer({&chunk, 1}); }

  net::Flusher flusher{{200ms, 64 * 1024}};
  int ours = -1;
  std::optional<TestPeer> peer;  // the pair's other end; closed after ours
  std::shared_ptr<net::Outbox> outbox;
};

TEST_F(OutboxOverPair, ALineThatFitsGoesOutAtOnce) {
  EXPECT_EQ(offer(chunkOf("name> hi\r\n")), net::Outbox::Offered::Sent);
  EXPECT_EQ(peer->readBytes(10), "name> hi\r\n");
}

// Nothing goes around what waits: a small line offered after a big one
// that waits comes after it, and both go out as the peer reads.
TEST_F(OutboxOverPair, WhatTheSocketDoesNotTakeWaitsInOrderAndGoesOutAsThePeerReads) {
  const std::string big = numbered('a', 1 << 20);
  net::Chunk first = chunkOf(big);
  const std::weak_ptr<const std::string_view> firstGone = first;
  EXPECT_EQ(offer(first), net::Outbox::Offered::Kept);
  EXPECT_EQ(offer(chunkOf("after\r\n")), net::Outbox::Offered::Kept);
  first.reset();
  EXPECT_EQ(peer->readBytes(big.size() + 7), big + "after\r\n");
  EXPECT_TRUE(waitUntil([&] { return firstGone.expired(); })) << "a chunk sent whole is still held";
  EXPECT_FALSE(outbox->dropped());
}

TEST_F(OutboxOverPair, APeerThatStopsReadingIsDroppedAndWhatWaitedIsLetGo) {
  net::Chunk big = chunkOf(numbered('a', 1 << 20));
  const std::weak_ptr<const std::string_view> gone = big;
  EXPECT_EQ(offer(big), net::Outbox::Offered::Kept);
  big.reset();
  EXPECT_TRUE(waitUntil([&] { return outbox->dropped(); }, 10s)) << "a stalled reader was kept";
  EXPECT_TRUE(gone.expired()) << "the dropped outbox still holds its bytes";
  EXPECT_EQ(offer(chunkOf("late\r\n")), net::Outbox::Offered::Refused);
}

TEST_F(OutboxOverPair, AnEndedOutboxRefusesAndLetsGoOfWhatItHeld) {
  net::Chunk big = chunkOf(numbered('a', 1 << 20));
  const std::weak_ptr<const std::string_view> gone = big;
  EXPECT_EQ(offer(big), net::Outbox::Offered::Kept);
  big.reset();
  outbox->end();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(offer(chunkOf("late\r\n")), net::Outbox::Offered::Refused);
  EXPECT_FALSE(outbox->dropped()) << "an end is not a drop";
}

}  // namespace
