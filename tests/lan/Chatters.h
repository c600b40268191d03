#pragma once

// Clients that chat through one relay at a steady pace and time every line
// they get: each line says who sent it, its number and the moment it left,
// so that its wait at every receiver is known, and so is the order it came
// in. One thread sends for all of them, another reads for all of them.
//
// The members are plain test peers, connected by the test on whichever host
// it likes; the clocks are this process's, so a line's wait is measured
// across hosts without any clock to agree on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPeer.h"

namespace lan_tests {

using Clock = std::chrono::steady_clock;

// What a set of waits looks like, in milliseconds.
struct WaitFigures {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

WaitFigures figuresOf(std::vector<double> waitsMs);
// "p50 12 ms, p99 30 ms, max 45 ms (1234 lines)"
std::string describe(const WaitFigures& figures);

class Chatters {
 public:
  // One line as a member got it.
  struct Arrival {
    std::size_t sender;  // the member that sent it
    long seq;            // that sender's count, from 0
    Clock::time_point sent;
    Clock::time_point received;
  };

  // Every line is padded to this length (before CR LF), as a chat line
  // with some text in it would be.
  static constexpr std::size_t kLineLength = 100;

  Chatters() = default;
  ~Chatters();  // stops, when still running
  Chatters(const Chatters&) = delete;
  Chatters& operator=(const Chatters&) = delete;

  // Adds a member that sends `linesPerSecond` (0: it only reads); returns
  // its index. Only before start().
  std::size_t add(testing_support::TestPeer peer, int linesPerSecond);

  // Once the relay lists every member (a line that the first member
  // sends until it reaches them all, within `limit`), starts sending and
  // reading; false when that line never reached them all.
  bool start(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The member is no longer waited for or checked (its host vanished). A
  // member that sends cannot be forgotten.
  void forget(std::size_t member);

  // Stops sending; then waits, at most `limit`, until every member not
  // forgotten has every line that was sent, and stops reading. False when
  // some are missing then.
  bool finish(std::chrono::milliseconds limit);

  bool forgotten(std::size_t member) const { return members_.at(member).forgotten; }

  // Empty when every member not forgotten got every line that was sent,
  // each once and all in one and the same order; otherwise what is wrong.
  std::string orderProblems() const;

  // The waits, in milliseconds, of the lines that `wanted` picks (by
  // receiver and arrival).
  std::vector<double> waits(const std::function<bool(std::size_t receiver, const Arrival&)>& wanted) const;

 private:
  struct Member {
    Member(testing_support::TestPeer p, int pace) : peer(std::move(p)), linesPerSecond(pace) {}

    testing_support::TestPeer peer;
    int linesPerSecond;
    std::size_t parsed = 0;  // of peer.received: the lines taken so far
    bool synced = false;     // got the first member's sync line
    // Guarded by mutex_ while the threads run:
    long sent = 0;
    bool forgotten = false;
    std::vector<Arrival> arrivals;
  };

  void sendAll();
  void readAll();
  // Reads what has arrived for every member, waiting at most `wait`.
  void readOnce(std::chrono::milliseconds wait);
  // Takes the complete lines `member` has received so far.
  void takeLines(Member& member, Clock::time_point now);
  bool everyoneHasAll() const;
  long totalSent() const;

  std::vector<Member> members_;
  mutable std::mutex mutex_;
  bool sending_ = false;  // guarded by mutex_
  bool reading_ = false;  // guarded by mutex_
  std::vector<std::string> sendFailures_;  // guarded by mutex_
  std::thread sender_;
  std::thread reader_;
};

}  // namespace lan_tests
