/*
 * Runs a relay from process setup to exit code. runRelayProcess() prepares signals and descriptors
 * before handing over to a home; ServiceHome starts the stop-waiting thread, builds the relay,
 * blocks until the stop is requested and ends through endRelay(). Failures become one stderr line
 * and a code.
 */
#include "server/RelayProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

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

void reportStartCalledOff(const cluster::StartCancelled& stopped) {
  reportOnStderr(std::string(stopped.what()) + ": ended before listening");
}

std::shared_ptr<cluster::StopRequest> stopOnTerminationSignal() {
  auto stop = std::make_shared<cluster::StopRequest>();
  // The detached thread holds its own share of the request, so it stays valid even after the
  // caller has let go of its share.
  std::thread([stop] {
    waitForTerminationSignal();
    stop->request();
  }).detach();
  return stop;
}

// The wait for a termination signal starts before the relay does, so that
// a stop asked while it joins its chat's engine calls that start off.
int ServiceHome::run(const RelaySettings& given) {
  const std::shared_ptr<cluster::StopRequest> stop = stopOnTerminationSignal();
  RelaySettings settings = given;
  // A bare pointer: `stop` is declared before `relay`, so it outlives the relay.
  settings.stop = stop.get();
  std::unique_ptr<Relay> relay;
  try {
    relay = std::make_unique<Relay>(settings);
  } catch (const cluster::StartCancelled& stopped) {
    reportStartCalledOff(stopped);
    return 0;
  } catch (const cluster::EngineUnavailable& error) {
    reportOnStderr(error.what());
    return 1;
  } catch (const std::exception& error) {
    reportOnStderr("cannot listen on " + net::toString(settings.address) + ": " + error.what());
    return 1;
  }
  if (listening_) listening_(*relay);
  stop->wait();
  return endRelay(*relay);
}

int endRelay(Relay& relay) {
  try {
    return relay.shutdown() ? 0 : 1;
  } catch (const net::TerminateThreadTimeout&) {
    // Needs no return after it, being [[noreturn]].
    leaveWithConnectionThreadsRunning();
  }
}

void leaveWithConnectionThreadsRunning() {
  reportOnStderr(net::TerminateThreadTimeout().what());
  std::_Exit(1);
}

}  // namespace server
