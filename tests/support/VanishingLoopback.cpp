/*
 * Moves the calling thread into a fresh network namespace, brings up its loopback and adds an
 * nftables chain that accepts everything until a port is made to vanish. Each nft child is started
 * from this thread, so its rules land in that namespace. The object has to be destroyed on the
 * thread that made it, because setns moves only its caller.
 */
#include "tests/support/VanishingLoopback.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "tests/support/Process.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr int kCommandNotFound = 127;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw LoopbackUnavailable(systemError("socket"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that adding IFF_UP leaves the others as they were.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  const std::string error = up ? "" : systemError("bringing the loopback up");
  ::close(fd);
  if (!up) throw LoopbackUnavailable(error);
}

// One nft command in this thread's network namespace (the child inherits it).
void nft(const std::string& command) {
  Process child(std::vector<std::string>{"nft", command}, {});
  const auto exit = child.waitExit(10s);
  if (exit == kCommandNotFound) throw LoopbackUnavailable("nft (nftables) is not installed");
  if (exit != 0) throw std::runtime_error("nft " + command + " failed: " + child.stderrText());
}

}  // namespace

VanishingLoopback::VanishingLoopback() {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) throw LoopbackUnavailable(systemError("this thread's network namespace"));
  if (::unshare(CLONE_NEWNET) != 0) {
    const std::string error = systemError("a network namespace of the test's own (needs root)");
    ::close(home_);
    throw LoopbackUnavailable(error);
  }
  try {
    bringLoopbackUp();
    nft("add table inet vanishing");
    nft("add chain inet vanishing arrivals { type filter hook input priority 0; policy accept; }");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the thread is taken back here.
    leave();
    throw;
  }
}

VanishingLoopback::~VanishingLoopback() { leave(); }

void VanishingLoopback::vanish(std::uint16_t port) {
  const std::string p = std::to_string(port);
  // Both directions arrive on this one loopback: for port 5000, dport matches what is sent to it
  // and sport what it answers.
  nft("add rule inet vanishing arrivals tcp dport " + p + " drop");
  nft("add rule inet vanishing arrivals tcp sport " + p + " drop");
}

// Flushing removes the rules of every vanished port but keeps the chain, so vanish can be called
// again.
void VanishingLoopback::restore() { nft("flush chain inet vanishing arrivals"); }

void VanishingLoopback::leave() noexcept {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace testing_support
