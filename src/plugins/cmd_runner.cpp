#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/errno_text.h"
#include "common/rand.h"
#include "log/log.h"
#include "plugins/command.h"
#include "plugins/wait_state.h"

namespace agent::plugins {
namespace {

// After the kill, how long the waiter still reads output: every process of the
// group is dead by then, so the end of output only fails to come when a
// process that left the group still holds the pipe.
constexpr std::chrono::milliseconds kDrainAfterKill{1000};
// How long the runner waits for the reaping after a successful kill; only a
// program stuck in the kernel (uninterruptible I/O) takes longer, and then the
// waiter is left to finish on its own.
constexpr std::chrono::milliseconds kReapAfterKill{2000};

// Reads standard output until its end; after a cancel it gives the dying group
// kDrainAfterKill to close the pipe.
void readOutput(detail::WaitState& state) {
  bool cancelled = false;
  auto deadline = std::chrono::steady_clock::time_point::max();
  char buf[4096];
  while (true) {
    int waitMs = -1;
    if (cancelled) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return;
      }
      waitMs = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{state.outFd, POLLIN, 0}, {state.cancelFd, POLLIN, 0}};
    int ready = ::poll(fds, cancelled ? 1 : 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (!cancelled && (fds[1].revents & POLLIN) != 0) {
      cancelled = true;
      deadline = std::chrono::steady_clock::now() + kDrainAfterKill;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::read(state.outFd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(state.mu);
        state.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }
}

}  // namespace

namespace detail {

WaitState::~WaitState() {
  ::close(outFd);
  ::close(cancelFd);
}

Status ExitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) {
      return Status();
    }
    return Error{"exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(status)) {
    // "signal: killed", as operators know it from other tools' logs.
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    }
    return Error{"signal: " + name};
  }
  return Error{"wait status " + std::to_string(status)};
}

Status PipelineExitStatus(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE) {
    return Status();
  }
  return ExitStatus(status);
}

void WaitForExit(const std::shared_ptr<WaitState>& state) {
  readOutput(*state);
  // Wait for the end without reaping: until the reap, which happens under the
  // lock, the process id (and so the group id) cannot be given to another
  // process, so a kill sent under the same lock never reaches a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(state->mu);
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(state->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
      state->err = Error{"wait: " + ErrnoText(errno)};
    } else {
      state->err = state->shellPipeline ? PipelineExitStatus(status) : ExitStatus(status);
    }
    state->done = true;
  }
  state->cv.notify_all();
}

}  // namespace detail

RunResult CmdRunWithTimeout(Command& cmd, std::chrono::milliseconds timeout, int jobId) {
  if (cmd.startError_) {
    return {Status(*cmd.startError_), false};
  }
  if (!cmd.started_) {
    return {Status(Error{"exec: not started"}), false};
  }
  if (cmd.handedToRunner_) {
    return {Status(Error{"exec: Wait was already called"}), false};
  }
  cmd.handedToRunner_ = true;

  // The waiter publishes its result into the shared state and ends whether or
  // not anybody still waits for it, so a time-out needs no task to take the
  // result off its hands.
  std::shared_ptr<detail::WaitState> state = cmd.state_;
  std::thread([state] { detail::WaitForExit(state); }).detach();

  std::unique_lock<std::mutex> lock(state->mu);
  if (state->cv.wait_for(lock, timeout, [&] { return state->done; })) {
    return {state->err, false};
  }

  log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", cmd.Path().c_str(), jobId);
  // Sent with the lock held: the command is not reaped yet, so its group id
  // still names its own group.
  const int killed = ::kill(-cmd.Pid(), SIGKILL);
  const int killErrno = errno;
  lock.unlock();
  if (killed != 0) {
    std::string err = ErrnoText(killErrno);
    log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d", cmd.Path().c_str(),
                err.c_str(), jobId);
    return {Status(Error{"kill: " + err}), true};
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(state->cancelFd, &one, sizeof one);

  // Wait for the reaping, so that the caller reads the complete output and
  // leaves no zombie behind.
  lock.lock();
  state->cv.wait_for(lock, kReapAfterKill, [&] { return state->done; });
  return {Status(), true};
}

int NewJobId() { return static_cast<int>(RandomBetween(0, 999)); }

}  // namespace agent::plugins
