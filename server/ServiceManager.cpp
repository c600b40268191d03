/*
 * Puts the relay's address and counters into words, for stderr and for systemd's notification
 * socket. The listening notice goes out at each call; later status goes through a callback that
 * builds its text with statusLine() and sends it only when it differs from the last one sent.
 */
#include "server/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/RelayProcess.h"

namespace server {
namespace {

// sd_notify would do nothing without the variable; asking first keeps a
// relay started by hand from touching libsystemd's state at all.
bool underServiceManager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

// 12345 as "12,345".
std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an insertion never shifts the places still to come: 1234567 gets a
  // comma at 4, then one at 1, and the loop ends with `at` at 1.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string counted(std::uint64_t number, const char* one, const char* many) {
  return grouped(number) + " " + (number == 1 ? one : many);
}

}  // namespace

void announceListening(const net::Endpoint& address) {
  const std::string where = net::toString(address);
  reportOnStderr("listening on " + where);
  if (underServiceManager()) sd_notify(0, ("READY=1\nSTATUS=Listening on " + where).c_str());
}

std::string statusLine(const net::Endpoint& address, const RelayStatus& status) {
  std::string line = "Listening on " + net::toString(address) + "; " + counted(status.clients, "client", "clients") +
                     "; " + counted(status.lines, "line", "lines");
  if (status.engineLinked) line += *status.engineLinked ? "; engine linked" : "; engine away";
  return line;
}

std::function<void(const RelayStatus&)> serviceManagerStatus(const net::Endpoint& address) {
  if (!underServiceManager()) return {};
  // Shared, so that copies of the returned function compare with the same last line.
  auto told = std::make_shared<std::string>();  // the status thread's alone
  return [address, told](const RelayStatus& status) {
    const std::string line = statusLine(address, status);
    if (line == *told) return;
    *told = line;
    sd_notify(0, ("STATUS=" + line).c_str());
  };
}

}  // namespace server
