// Runs the relay core on the port given as the only argument until SIGINT or
// SIGTERM, so that each benchmark scenario can start a fresh relay on a port
// of its own (the Server program always takes 1234).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server/ProcessSetup.h"
#include "server/Relay.h"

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
  server::blockTerminationSignals();
  server::raiseDescriptorLimit();
  try {
    server::Relay relay(static_cast<std::uint16_t>(port));
    std::printf("relay listening on %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
    server::waitForTerminationSignal();
    relay.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
