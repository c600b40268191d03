// The relay's outbox for the engine: whole lines in the order added, at
// most a message's worth at a time, and a bound that makes a full outbox
// wait rather than drop.

#include "server/cluster/EngineOutbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using server::cluster::EngineOutbox;
using testing_support::waitUntil;

// Each case fills a new outbox, looks at its front and removes just that, so the size left shows
// that front() itself took nothing out.
TEST(EngineOutbox, FrontIsTheFirstWholeLinesWithinAMessage) {
  struct Case {
    const char* name;
    std::string queued;
    std::size_t most;
    std::string front;
  };
  // In the second case each line has 6 bytes: two make 12 and fit into 13, a third would make 18.
  // In the last, the first line ends at 2 and the next at 5, beyond 3.
  const Case cases[] = {
      {"all fits", "a\r\nb\r\n", 100, "a\r\nb\r\n"},
      {"cut after the last line that fits", "aaaa\r\nbbbb\r\ncccc\r\n", 13, "aaaa\r\nbbbb\r\n"},
      {"exactly at a line's end", "aaaa\r\nbbbb\r\n", 6, "aaaa\r\n"},
      {"one line longer than a message goes whole", "aaaaaaaa\r\nb\r\n", 4, "aaaaaaaa\r\n"},
      {"LF alone ends a line", "a\nbb\n", 3, "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOutbox outbox;
    ASSERT_TRUE(outbox.add(c.queued));
    EXPECT_EQ(outbox.front(c.most, 0ms), c.front);
    outbox.remove(c.front.size());
    EXPECT_EQ(outbox.size(), c.queued.size() - c.front.size());
  }
}

TEST(EngineOutbox, LinesLeaveInTheOrderAddedOnlyWhenRemoved) {
  EngineOutbox outbox;
  outbox.add("one\r\n");
  outbox.add("two\r\n");
  EXPECT_EQ(outbox.front(100, 0ms), "one\r\ntwo\r\n");
  EXPECT_EQ(outbox.front(100, 0ms), "one\r\ntwo\r\n") << "not acknowledged yet: still there";
  // remove() counts bytes, not lines: 5 is "one" with its CRLF, and the 12 below are 5 for "two"
  // and 7 for "three".
  outbox.remove(5);
  outbox.add("three\r\n");
  EXPECT_EQ(outbox.front(100, 0ms), "two\r\nthree\r\n");
  outbox.remove(12);
  EXPECT_EQ(outbox.front(100, 0ms), std::nullopt);
}

TEST(EngineOutbox, AFullOutboxMakesTheAdderWaitUntilRoomIsMade) {
  EngineOutbox outbox(100);
  // With CRLF a line is 60 bytes, so one fits into 100 and two, at 120, do not.
  const std::string line(58, 'x');
  ASSERT_TRUE(outbox.add(line + "\r\n"));
  std::atomic<bool> added{false};
  auto adding = std::async(std::launch::async, [&] {
    const bool taken = outbox.add(line + "\r\n");
    added.store(true);
    return taken;
  });
  // Gives a wrong add() time to go through before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(added.load()) << "a line went in beyond the limit";
  EXPECT_EQ(outbox.size(), 60u);
  outbox.remove(60);
  EXPECT_TRUE(adding.get());
  EXPECT_EQ(outbox.front(1000, 0ms), line + "\r\n");
}

// No removal could ever make room for such a batch, so waiting for room would never end.
TEST(EngineOutbox, ABatchLargerThanTheLimitStillGoesIntoAnEmptyOutbox) {
  EngineOutbox outbox(10);
  EXPECT_TRUE(outbox.add(std::string(40, 'x') + "\n"));
  EXPECT_EQ(outbox.size(), 41u);
}

TEST(EngineOutbox, CloseLetsWaitersGoAndKeepsWhatItHoldsForALastTry) {
  EngineOutbox outbox(10);
  // Exactly 10 bytes, so the outbox is full and the next add() has to wait.
  outbox.add("held line\n");
  auto adding = std::async(std::launch::async, [&] { return outbox.add("refused\n"); });
  // Lets the adder reach its wait. Should it come later, the closed outbox refuses it all the
  // same.
  std::this_thread::sleep_for(50ms);
  outbox.close();
  EXPECT_FALSE(adding.get());
  EXPECT_FALSE(outbox.add("later\n"));
  // The hour is never waited out, as there are lines to give.
  EXPECT_EQ(outbox.front(100, 1h), "held line\n");
  outbox.remove(10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outbox.front(100, 1h), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a closed, empty outbox waited";
}

TEST(EngineOutbox, WakeEndsAWaitForLines) {
  EngineOutbox outbox;
  auto waiting = std::async(std::launch::async, [&] { return outbox.front(100, 1h); });
  std::atomic<bool> done{false};
  std::thread waker([&] {
    // Waking again and again covers a wake() that comes before front() has begun to wait.
    while (!done.load()) {
      outbox.wake();
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(waiting.wait_for(30s), std::future_status::ready);
  done.store(true);
  waker.join();
  EXPECT_EQ(waiting.get(), std::nullopt);
}

}  // namespace
