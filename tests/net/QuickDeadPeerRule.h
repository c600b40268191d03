#pragma once

// A short dead-peer rule, so that a test sees a vanished peer noticed in
// seconds rather than the real rule's tens of seconds.

#include <chrono>

#include "net/SocketOptions.h"

namespace net_tests {

inline constexpr net::DeadPeerRule kQuickDeadPeerRule{std::chrono::seconds(1), std::chrono::seconds(1), 2,
                                                      std::chrono::milliseconds(2500)};

}  // namespace net_tests
