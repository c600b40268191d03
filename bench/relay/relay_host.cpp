// Runs the relay core until SIGINT or SIGTERM, on the port given as the only
// argument (or on [ADDRESS][:PORT], as the Server program takes it), so that
// each benchmark scenario can start a fresh relay on a port of its own. It
// runs the same relay process as the Server program without a display.

#include <cstdio>
#include <exception>
#include <string>

#include "net/Address.h"
#include "server/RelayProcess.h"

namespace {

constexpr std::uint16_t kNoDefaultPort = 0;

// "4000" is a port; anything else is an address as the relay takes it.
net::Endpoint listenAddressOf(const std::string& argument) {
  const bool portOnly = !argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos;
  const net::Endpoint address = net::parseListenAddress(portOnly ? ":" + argument : argument, kNoDefaultPort);
  if (address.port == kNoDefaultPort) throw net::BadAddress("no port in \"" + argument + "\"");
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT | [ADDRESS]:PORT\n", argv[0]);
    return 2;
  }
  net::Endpoint address;
  try {
    address = listenAddressOf(argv[1]);
  } catch (const net::BadAddress& bad) {
    std::fprintf(stderr, "%s: %s\n", argv[0], bad.what());
    return 2;
  }
  server::ServiceHome host([](server::Relay& relay) {
    std::printf("relay listening on %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
  });
  return server::runRelayProcess(address, host);
}
