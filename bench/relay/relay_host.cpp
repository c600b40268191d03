// Runs the relay core until SIGINT or SIGTERM, on the port given as the first
// argument (or on [ADDRESS][:PORT], as the Server program takes it), so that
// each benchmark scenario can start a fresh relay on a port of its own. It
// runs the same relay process as the Server program without a display.
// `--cluster URL[,URL...] [--chat NAME]` after it makes it one of several
// relays sharing a chat through an engine, as the Server program does.

#include <cstdio>
#include <exception>
#include <string>

#include "net/Address.h"
#include "server/RelayProcess.h"
#include "server/cluster/ClusterSettings.h"

namespace {

constexpr std::uint16_t kNoDefaultPort = 0;

// "4000" is a port; anything else is an address as the relay takes it.
net::Endpoint listenAddressOf(const std::string& argument) {
  const bool portOnly = !argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos;
  const net::Endpoint address = net::parseListenAddress(portOnly ? ":" + argument : argument, kNoDefaultPort);
  if (address.port == kNoDefaultPort) throw net::BadAddress("no port in \"" + argument + "\"");
  return address;
}

server::RelaySettings settingsOf(int argc, char** argv) {
  server::RelaySettings settings{.address = listenAddressOf(argv[1])};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--cluster" && !settings.cluster)
      settings.cluster = server::cluster::ClusterSettings{server::cluster::parseEngineUrls(argv[i + 1])};
    else if (option == "--chat" && settings.cluster)
      settings.cluster->chat = server::cluster::checkChatName(argv[i + 1]);
    else
      throw std::invalid_argument("unexpected \"" + option + "\"");
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s PORT | [ADDRESS]:PORT [--cluster URL[,URL...] [--chat NAME]]\n", argv[0]);
    return 2;
  }
  server::RelaySettings settings;
  try {
    settings = settingsOf(argc, argv);
  } catch (const std::invalid_argument& bad) {
    std::fprintf(stderr, "%s: %s\n", argv[0], bad.what());
    return 2;
  }
  server::ServiceHome host([](server::Relay& relay) {
    std::printf("relay listening on %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
  });
  return server::runRelayProcess(settings, host);
}
