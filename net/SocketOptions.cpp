/*
 * Sets socket options through one helper that ignores setsockopt's result, so a refused option
 * goes unreported and the later ones are still tried.
 */
#include "net/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace net {
namespace {

void setInt(int fd, int level, int option, long long value) noexcept {
  const int v = static_cast<int>(value);
  ::setsockopt(fd, level, option, &v, sizeof v);
}

}  // namespace

void sendAtOnce(int fd) noexcept { setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void limitUnsent(int fd, int bytes) noexcept { setInt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes); }

void detectDeadPeer(int fd, const DeadPeerRule& rule) noexcept {
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // The kernel takes idle and interval in seconds but the user time-out in milliseconds: by
  // default 15, 5 and 35000.
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, rule.idle.count());
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, rule.interval.count());
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, rule.probes);
  setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, rule.userTimeout.count());
}

}  // namespace net
