/*
 * Blocks the stop signals and then takes them with sigwait; both steps use the set from
 * StopSignals, because sigwait needs its signals blocked beforehand.
 */
#include "agent/stop_signal.h"

#include <pthread.h>
#include <signal.h>

namespace agent {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForStopSignal() {
  sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    // Only SIGQUIT is left of the waited set.
    default:
      return "quit";
  }
}

}  // namespace agent
