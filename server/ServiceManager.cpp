#include "server/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "server/RelayProcess.h"

namespace server {

void announceListening(const net::Endpoint& address) {
  const std::string where = net::toString(address);
  reportOnStderr("listening on " + where);
  // sd_notify would do nothing without the variable; asking first keeps
  // a relay started by hand from touching libsystemd's state at all.
  if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, ("READY=1\nSTATUS=Listening on " + where).c_str());
}

}  // namespace server
