#pragma once

// Reads back what the kernel holds for a chat socket's options.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/SocketOptions.h"

namespace net_tests {

// An int option of `fd`, as the kernel holds it; -1 and a failure when it
// cannot be read.
inline int socketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// `fd` sends every write at once (no Nagle's delay) and watches for a dead
// peer by `rule`.
inline void expectSendsAtOnceAndWatches(int fd, const net::DeadPeerRule& rule) {
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(socketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), rule.idle.count());
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), rule.interval.count());
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), rule.probes);
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), rule.userTimeout.count());
}

}  // namespace net_tests
