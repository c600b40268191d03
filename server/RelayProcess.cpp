#include "server/RelayProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "net/SocketError.h"
#include "server/ProcessSetup.h"
#include "server/cluster/ClusterSettings.h"
#include "text/OneLine.h"

namespace server {

void reportOnStderr(std::string_view message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text::oneLine(message).c_str());
  std::fflush(stderr);
}

int runRelayProcess(RelaySettings settings, RelayHome& home) {
  blockTerminationSignals();
  raiseDescriptorLimit();
  if (!settings.report) settings.report = reportOnStderr;
  return home.run(settings);
}

int ServiceHome::run(const RelaySettings& settings) {
  std::unique_ptr<Relay> relay;
  try {
    relay = std::make_unique<Relay>(settings);
  } catch (const cluster::EngineUnavailable& error) {
    reportOnStderr(error.what());
    return 1;
  } catch (const std::exception& error) {
    reportOnStderr("cannot listen on " + net::toString(settings.address) + ": " + error.what());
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
