// The relay program. With a display it shows its empty window and runs until
// the window is closed; without one it runs as a service. SIGINT and SIGTERM
// mean the same as closing the window: the orderly shutdown, then exit 0.
// `Server [ADDRESS][:PORT]` says where it listens: by default every IPv4
// address, port 1234; `--max-per-address N` caps the connections of one
// address; `--cluster URL[,URL...] [--chat NAME]` makes it share a chat
// with other relays through an engine. Every step of its life is
// runRelayProcess's; once it listens it says where, to stderr and to systemd
// (announceListening), and systemd's status line then says how it is doing.
// Its window is a module of its own (WindowModule.h), so that the program
// needs only Qt's core.

#include <cstdlib>
#include <iostream>
#include <string>

#include "server/CommandLine.h"
#include "server/RelayProcess.h"
#include "server/ServiceManager.h"
#include "server/WindowModule.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// A window is wanted when the environment names a display or a platform.
bool windowWanted() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"); }

}  // namespace

int main(int argc, char** argv) {
  const std::string startedAs = windows::startedAs(argv[0]);
  const server::Command command = server::parseCommandLine(windows::wordsOf(argc, argv));
  if (command.line.action != windows::CommandLine::Action::Run)
    return windows::answer(command.line, server::commandLineSyntax(startedAs), std::cout, std::cerr);
  const server::RelaySettings settings{.address = command.address,
                                       .cluster = command.cluster,
                                       .maxPerAddress = command.maxPerAddress,
                                       .status = server::serviceManagerStatus(command.address)};
  server::ServiceHome service([&](server::Relay&) { server::announceListening(command.address); });
  if (!windowWanted()) return server::runRelayProcess(settings, service);
  const server::WindowOffer window = server::offerWindow(argc, argv);
  if (!window.home) {
    server::reportOnStderr(window.problem + "; running as a service, without a window");
    return server::runRelayProcess(settings, service);
  }
  return server::runRelayProcess(settings, *window.home);
}
