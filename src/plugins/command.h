#pragma once

// External programs (ss, ps, top, du...) run with their standard output
// captured in memory and in a process group of their own, so that a time-out
// can kill a whole shell pipeline rather than only the shell.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace agent::plugins {

namespace detail {
struct WaitState;
}

// How long the collectors' quick shell commands may take: the socket-state
// count, and getCmdOutBytes unless its caller gives another time-out.
inline constexpr std::chrono::milliseconds kCmdTimeout{3000};

struct RunResult {
  Status err;             // the start error, the exit error ("exit status 1"), or the kill error
  bool timedOut = false;  // the time-out struck first and the group was sent SIGKILL
};

class Command;

// Waits for the started `cmd`, at most `timeout`. When the time-out comes
// first the command's whole process group is killed; once the kill succeeded
// the program is reaped and its output up to the kill stays readable through
// cmd.Output(). `jobId` only ties the log lines of one run together.
RunResult CmdRunWithTimeout(Command& cmd, std::chrono::milliseconds timeout, int jobId);

// A job number for the log lines of one run, uniform in 0..999.
int NewJobId();

class Command {
 public:
  // `name` is looked up in PATH unless it contains a "/"; `args` follow it.
  Command(const std::string& name, std::vector<std::string> args);
  // A command started but never handed to the runner is killed and reaped
  // here, so that no caller can leave a zombie behind.
  ~Command();

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // "bash" "-o" "pipefail" "-c" `text`: a pipeline fails when any of its
  // stages fails, not only the last, so a missing "ss" in front of "awk" is a
  // failure rather than empty output. Debian's "sh" (dash 0.5.12 on Debian 12)
  // rejects "set -o pipefail"; bash is an essential package there. A stage cut
  // short by SIGPIPE because a later one stopped reading on purpose, as "head"
  // does, is no failure.
  static std::unique_ptr<Command> Shell(const std::string& text);

  // Starts the program in a new process group, standard input and standard
  // error on /dev/null. A failure is kept and reported again as the wait error
  // by the runner, so a caller may leave it to the runner.
  Status Start();

  // The resolved program path, as shown in log lines.
  const std::string& Path() const { return path_; }
  // The process id, which is also the id of its process group; 0 before a
  // successful start.
  pid_t Pid() const { return pid_; }
  // Standard output captured so far.
  std::string Output() const;

 private:
  friend RunResult CmdRunWithTimeout(Command& cmd, std::chrono::milliseconds timeout, int jobId);

  std::string path_;
  std::vector<std::string> argv_;
  std::optional<Error> lookError_;
  std::optional<Error> startError_;
  bool started_ = false;
  bool handedToRunner_ = false;
  bool shellPipeline_ = false;
  pid_t pid_ = 0;
  std::shared_ptr<detail::WaitState> state_;
};

}  // namespace agent::plugins
