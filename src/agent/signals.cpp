#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

namespace agent {
namespace {

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    sigaddset(&set, signal);
  }
  return set;
}

// Signals no one sends the agent on purpose; ignored unless a handler is
// already in place.
void IgnoreUnlessHandled(int signal) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      (current.sa_flags & SA_SIGINFO) != 0) {
    return;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(signal, &ignore, nullptr);
}

}  // namespace

void SetUpSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
    IgnoreUnlessHandled(signal);
  }
  // The real-time signals the C library leaves to programs (it keeps the
  // first few below SIGRTMIN for its own threads).
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    IgnoreUnlessHandled(signal);
  }
}

AgentSignal WaitForSignal() {
  sigset_t set = WaitedSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  switch (signal) {
    case SIGHUP:
      return {.action = SignalAction::kReload, .name = "hangup"};
    case SIGINT:
      return {.action = SignalAction::kStop, .name = "interrupt"};
    case SIGTERM:
      return {.action = SignalAction::kStop, .name = "terminated"};
    default:
      return {.action = SignalAction::kStop, .name = "quit"};
  }
}

}  // namespace agent
