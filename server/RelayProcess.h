#pragma once

// The life of a relay process, one routine for its three homes: the relay
// program with its window, the same program without a display (a service),
// and the benchmark's relay host. In order:
//   1. signals: SIGINT and SIGTERM blocked in every thread, so that only the
//      one waiting for them receives them; SIGPIPE ignored;
//   2. the descriptor limit raised to the hard one;
//   3. start: the relay listens (in the window program, while its window is
//      being made); a failure is told and the process ends with exit code 1;
//      a termination signal meanwhile calls a chat's start off at once;
//   4. wait: for a termination signal, or for the window to close;
//   5. the orderly shutdown, endRelay();
//   6. when connection threads outlive it, leaveWithConnectionThreadsRunning().

#include <functional>
#include <memory>
#include <string_view>

#include "net/Address.h"
#include "server/Relay.h"

namespace server {

// Where a relay lives while it runs: steps 3 to 5.
class RelayHome {
 public:
  virtual ~RelayHome() = default;
  // Starts the relay as `settings` say, waits until its end is asked for,
  // and ends it with endRelay(). Returns the exit code: 0 after the orderly
  // end (or a start called off by a stop), 1 when the relay could not start
  // (after telling why) or did not end cleanly.
  virtual int run(const RelaySettings& settings) = 0;
};

// Steps 1 and 2, then the home's run, with the relay's lines on stderr
// (reportOnStderr) unless `settings` name another sink. Call it before the
// process has made any thread (the signal mask is inherited, not shared).
int runRelayProcess(RelaySettings settings, RelayHome& home);

// "Server: <message>" on stderr, in the program's own name, as one line
// (text::oneLine), so that the journal keeps it as one record: the relay's
// report sink.
void reportOnStderr(std::string_view message);

// The one line of a start that a stop called off: nothing was listening
// yet, and the process ends with exit code 0.
void reportStartCalledOff(const cluster::StartCancelled& stopped);

// The stop a termination signal asks for, from a thread that waits for it
// (never joined: it may wait until the process ends).
std::shared_ptr<cluster::StopRequest> stopOnTerminationSignal();

// The home without a window: the service, and the benchmark's relay host.
// It waits for SIGINT or SIGTERM; a start failure goes to stderr, with the
// address it could not listen on.
class ServiceHome : public RelayHome {
 public:
  // `listening` hears of the relay once it listens.
  explicit ServiceHome(std::function<void(Relay&)> listening = {}) : listening_(std::move(listening)) {}
  int run(const RelaySettings& settings) override;

 private:
  std::function<void(Relay&)> listening_;
};

// The orderly shutdown of a running relay: every connection ended, their
// threads waited for. Every home ends its relay here, before the relay is
// destroyed, since this is where a time-out is decided: when threads are
// still there after the wait, the relay only reports it
// (TerminateThreadTimeout), and the process ends here, through
// leaveWithConnectionThreadsRunning(). Returns the exit code: 0 after a
// clean end, 1 when lines its clients sent were lost at the end.
int endRelay(Relay& relay);

// The end of a process whose relay gave up waiting for its connection
// threads ("Terminate Thread Timeout", on stderr, exit code 1). The threads
// still running use the broadcaster and its members that the relay owns;
// destroying the relay under them would free what they use. So the process
// leaves at once, with _Exit, before anything is torn down: no
// destructor, no atexit handler, no flush of anything but stderr.
[[noreturn]] void leaveWithConnectionThreadsRunning();

}  // namespace server
