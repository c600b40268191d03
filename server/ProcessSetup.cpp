/*
 * Prepares signals and descriptors for the whole process; blocking and waiting share one signal
 * set, since sigwait needs its signals blocked beforehand.
 */
#include "server/ProcessSetup.h"

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>

namespace server {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  // Changes the calling thread's mask only; threads already running keep theirs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int waitForTerminationSignal() {
  const sigset_t set = terminationSignals();
  int signal = 0;
  sigwait(&set, &signal);
  return signal;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  // If either call fails, the process carries on with the limit it had.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace server
