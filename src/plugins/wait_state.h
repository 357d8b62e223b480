#pragma once

// What a started command shares with the task that waits for it. The waiter
// may outlive both the runner call and the Command (a kill that failed), so
// the state is reference-counted.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace agent::plugins::detail {

struct WaitState {
  WaitState(pid_t pid, int outFd, int cancelFd, bool shellPipeline)
      : pid(pid), outFd(outFd), cancelFd(cancelFd), shellPipeline(shellPipeline) {}
  ~WaitState();

  const pid_t pid;
  const int outFd;           // read end of the program's standard output
  const int cancelFd;        // eventfd: the group was killed, stop waiting for a late end of output
  const bool shellPipeline;  // a Command::Shell text: its status is read by PipelineExitStatus

  std::mutex mu;
  std::condition_variable cv;
  std::string out;    // guarded by mu
  bool done = false;  // guarded by mu: the program was reaped and `err` holds its end
  Status err;         // guarded by mu
};

// Reads the program's output to its end, reaps the program and publishes the
// result. Runs on a task of its own.
void WaitForExit(const std::shared_ptr<WaitState>& state);

// The text of a wait status: none for exit status 0, "exit status N", or
// "signal: killed".
Status ExitStatus(int status);

// The status of a pipeline run under pipefail: ExitStatus, except that the
// shell's status for a stage ended by SIGPIPE (128 + 13) is a success. Such a
// stage was writing to a later stage that had read all it wanted; a failing
// later stage has a status of its own, which pipefail reports instead.
Status PipelineExitStatus(int status);

}  // namespace agent::plugins::detail
