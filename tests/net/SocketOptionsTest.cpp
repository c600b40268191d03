// The options every chat socket gets: what the kernel holds afterwards, and
// the promise they make together (a vanished peer let go within 45 s).

#include <gtest/gtest.h>

#include <chrono>

#include "net/Socket.h"
#include "net/SocketOptions.h"
#include "tests/net/SocketOptionChecks.h"

namespace {

TEST(SocketOptions, TheKernelHoldsTheDeadPeerRuleAndNoDelay) {
  const net::Socket socket = net::Socket::tcp();
  net::sendAtOnce(socket.fd());
  net::detectDeadPeer(socket.fd());
  net_tests::expectSendsAtOnceAndWatches(socket.fd(), net::kDeadPeerRule);
}

TEST(SocketOptions, AVanishedPeerIsLetGoWithinFortyFiveSecondsIdleOrBusy) {
  using std::chrono::seconds;
  const net::DeadPeerRule& rule = net::kDeadPeerRule;
  const auto idleLimit = rule.idle + rule.interval * rule.probes;
  EXPECT_LE(idleLimit, seconds(45));
  EXPECT_LE(rule.userTimeout, seconds(45));
  // The user time-out decides for an idle connection too, once probes go
  // unanswered; it must not cut in before the first probe could be answered.
  EXPECT_GT(rule.userTimeout, rule.idle + rule.interval);
}

}  // namespace
