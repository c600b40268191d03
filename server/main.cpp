// The relay program. With a display it shows its empty window and runs until
// the window is closed; without one it runs as a service. SIGINT and SIGTERM
// mean the same as closing the window: the orderly shutdown, then exit 0.
// `Server [ADDRESS][:PORT]` says where it listens: by default every IPv4
// address, port 1234; `--max-per-address N` caps the connections of one
// address; `--cluster URL[,URL...] [--chat NAME]` makes it share a chat
// with other relays through an engine. Every step of its life is
// runRelayProcess's; once it listens it says where, to stderr and to systemd
// (announceListening), and systemd's status line then says how it is doing.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "server/CommandLine.h"
#include "server/ProcessSetup.h"
#include "server/RelayProcess.h"
#include "server/ServiceManager.h"
#include "server/uServer.h"
#include "windows/Application.h"
#include "windows/Display.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// A window is wanted when the environment names a display or a platform.
bool windowWanted() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"); }

// The relay in its window, on the display `display` has found open:
// started while the window is made, ended when it closes (a termination
// signal closes it too).
class WindowHome : public server::RelayHome {
 public:
  WindowHome(int& argc, char** argv, windows::DisplayProbe& display) : argc_(argc), argv_(argv), display_(display) {}

  int run(const server::RelaySettings& given) override {
    auto stop = std::make_shared<server::cluster::StopRequest>();
    server::RelaySettings settings = given;
    settings.stop = stop.get();
    return windows::runApplication(
        argc_, argv_, display_,
        [&] {
          auto window = std::make_unique<server::TForm1>(settings);
          server::announceListening(settings.address);
          return window;
        },
        {.waitForEndRequest = [stop] {
           server::waitForTerminationSignal();
           stop->request();
         }});
  }

 private:
  int& argc_;
  char** argv_;
  windows::DisplayProbe& display_;
};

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
  // The one check of the display: held until Qt has connected, since an X
  // server with no other client resets as one leaves.
  windows::DisplayProbe display;
  if (const auto& problem = display.problem()) {
    server::reportOnStderr(*problem + "; running as a service, without a window");
    return server::runRelayProcess(settings, service);
  }
  WindowHome window(argc, argv, display);
  return server::runRelayProcess(settings, window);
}
