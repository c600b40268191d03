#pragma once

// What a relay process sets up before its first thread: the termination
// signals go to one waiting thread only, and the descriptor limit allows as
// many clients as the system does.

namespace server {

// SIGINT and SIGTERM blocked (every later thread inherits the mask), so that
// only waitForTerminationSignal() receives them; SIGPIPE ignored, since a
// client that goes away must cost no more than its failed write.
void blockTerminationSignals();

// Waits for SIGINT or SIGTERM and tells which came.
int waitForTerminationSignal();

// Every client costs a descriptor; the soft limit is often far below the
// hard one, so take all that is allowed.
void raiseDescriptorLimit();

}  // namespace server
