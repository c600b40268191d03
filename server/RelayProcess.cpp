#include "server/RelayProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "net/SocketError.h"
#include "server/ProcessSetup.h"

namespace server {
namespace {

// "Server: <message>", in the program's own name.
void reportOnStderr(const char* message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message);
  std::fflush(stderr);
}

}  // namespace

int runRelayProcess(const net::Endpoint& address, RelayHome& home) {
  blockTerminationSignals();
  raiseDescriptorLimit();
  return home.run(address);
}

int ServiceHome::run(const net::Endpoint& address) {
  std::unique_ptr<Relay> relay;
  try {
    relay = std::make_unique<Relay>(address);
  } catch (const std::exception& error) {
    reportOnStderr(error.what());
    return 1;
  }
  if (listening_) listening_(*relay);
  waitForTerminationSignal();
  endRelay(*relay);
  return 0;
}

void endRelay(Relay& relay) {
  try {
    relay.shutdown();
  } catch (const net::TerminateThreadTimeout&) {
    leaveWithConnectionThreadsRunning();
  }
}

void leaveWithConnectionThreadsRunning() {
  reportOnStderr(net::TerminateThreadTimeout().what());
  std::_Exit(1);
}

}  // namespace server
