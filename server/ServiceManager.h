#pragma once

// What the relay program tells once it listens: a line on stderr, and, when
// systemd started it as a Type=notify service, the service manager, so
// that `systemctl start` returns only then and fails when it never comes.

#include "net/Address.h"

namespace server {

// "Server: listening on ADDRESS:PORT" on stderr; under systemd (with
// NOTIFY_SOCKET set) also READY=1 and STATUS=Listening on ADDRESS:PORT.
void announceListening(const net::Endpoint& address);

}  // namespace server
