#pragma once

// A loopback of the test's own on which a peer's host can vanish without a
// word, the way a laptop leaves the Wi-Fi or a cable is pulled: nftables
// drops every packet of a port as it arrives, and nothing is closed or
// refused. While the object lives, the sockets the calling thread makes,
// and those of the threads it starts, belong to a fresh network namespace
// that has only its loopback, up; the thread goes back to its former
// network when the object goes, and the namespace ends with its last socket.
//
// Needs root (CAP_NET_ADMIN) and `nft` (nftables).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace testing_support {

// This machine cannot make such a loopback; what() says why, for the skip.
class LoopbackUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VanishingLoopback {
 public:
  VanishingLoopback();  // throws LoopbackUnavailable
  ~VanishingLoopback();
  VanishingLoopback(const VanishingLoopback&) = delete;
  VanishingLoopback& operator=(const VanishingLoopback&) = delete;

  // From now on every TCP packet to or from `port` is dropped on arrival.
  void vanish(std::uint16_t port);
  // Lets every packet through again.
  void restore();

 private:
  void leave() noexcept;

  int home_ = -1;  // the thread's former network namespace
};

}  // namespace testing_support
