// Runs the relay core on the port given as the only argument until SIGINT or
// SIGTERM, so that each benchmark scenario can start a fresh relay on a port
// of its own (the Server program always takes 1234).

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server/Relay.h"

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ten thousand clients need ten thousand descriptors.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }
  // Blocked before the relay starts its threads, so that they inherit the
  // mask and only sigwait below receives the signals.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  try {
    server::Relay relay(static_cast<std::uint16_t>(port));
    std::printf("relay listening on %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    relay.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
