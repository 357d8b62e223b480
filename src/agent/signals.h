#pragma once

// The agent's signals. Each signal whose default action would end the
// process either stops the agent in order (SIGINT, SIGTERM, SIGQUIT: stop
// lines, the queued values spilled), reloads the configuration (SIGHUP) or is
// ignored (SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE and the other asynchronous
// ones), so a stray kill never loses what is queued. The faults a thread
// causes itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// keep their default, as do SIGXCPU and SIGXFSZ, which an operator's limits
// send on purpose. A profiler installs its own handlers over the ignored
// ones (gperftools for SIGPROF when profiling starts, and for SIGUSR2 when
// told to switch on it).

#include <string>

namespace agent {

enum class SignalAction { kStop, kReload };

struct AgentSignal {
  SignalAction action = SignalAction::kStop;
  // The stop signals' descriptive names ("interrupt", "terminated", "quit"),
  // "hangup" for SIGHUP.
  std::string name;
};

// Called before any thread starts, so every thread inherits the mask: blocks
// the stop signals and SIGHUP, which only WaitForSignal receives, and ignores
// the others whose default would end the process. A signal that already has
// a handler (a profiler preloaded into the process, switched by SIGUSR2) keeps
// it.
void SetUpSignals();

// Waits for the next stop signal or SIGHUP.
AgentSignal WaitForSignal();

}  // namespace agent
