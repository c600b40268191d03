#pragma once

// What the relay program tells once it listens: a line on stderr, and, when
// systemd started it as a Type=notify service, the service manager, so
// that `systemctl start` returns only then and fails when it never comes.
// While it runs, the service manager's status line (`systemctl status`)
// says how it is doing.

#include <functional>
#include <string>

#include "net/Address.h"
#include "server/Relay.h"

namespace server {

// "Server: listening on ADDRESS:PORT" on stderr; under systemd (with
// NOTIFY_SOCKET set) also READY=1 and STATUS=Listening on ADDRESS:PORT.
void announceListening(const net::Endpoint& address);

// "Listening on 0.0.0.0:1234; 37 clients; 12,345 lines", and with a chat
// "; engine linked" or "; engine away".
std::string statusLine(const net::Endpoint& address, const RelayStatus& status);

// For RelaySettings::status: under systemd, STATUS=statusLine(...) each
// time it changed; none (no status thread) without NOTIFY_SOCKET.
std::function<void(const RelayStatus&)> serviceManagerStatus(const net::Endpoint& address);

}  // namespace server
