// The options every chat socket gets: what the kernel holds afterwards, and
// the promise they make together (a vanished peer let go within 45 s).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "net/Socket.h"
#include "net/SocketOptions.h"

namespace {

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST(SocketOptions, TheKernelHoldsTheDeadPeerRuleAndNoDelay) {
  const net::Socket socket = net::Socket::tcp();
  net::sendAtOnce(socket.fd());
  net::detectDeadPeer(socket.fd());
  const net::DeadPeerRule& rule = net::kDeadPeerRule;
  EXPECT_EQ(option(socket.fd(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(socket.fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(socket.fd(), IPPROTO_TCP, TCP_KEEPIDLE), rule.idle.count());
  EXPECT_EQ(option(socket.fd(), IPPROTO_TCP, TCP_KEEPINTVL), rule.interval.count());
  EXPECT_EQ(option(socket.fd(), IPPROTO_TCP, TCP_KEEPCNT), rule.probes);
  EXPECT_EQ(option(socket.fd(), IPPROTO_TCP, TCP_USER_TIMEOUT), rule.userTimeout.count());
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
