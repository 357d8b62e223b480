/*
 * Forks twice to run a callback as process 1 of a new PID namespace and brings its text back
 * through a pipe. The middle process makes the namespaces and waits, while the inner one mounts
 * /proc, runs the callback and writes a single tagged report. The caller reads to end of file,
 * reaps the middle process and turns the tag into an outcome.
 */
#include "support/pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent::testing {
namespace {

// The child's report: one tag byte, then the text.
constexpr char kRan = 'R';
constexpr char kUnavailable = 'U';

// A write to a pipe may take only part of the data or be interrupted, hence the loop; any other
// error drops the rest.
void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Leaves with _exit so that exit handlers and buffered output copied from the test program by fork
// do not run twice.
[[noreturn]] void report(int fd, char tag, const std::string& text) {
  writeAll(fd, std::string(1, tag) + text);
  ::_exit(0);
}

// Reads errno, so call it before anything else can change it.
std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

}  // namespace

IsolatedRun RunInPrivatePidNamespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {IsolatedRun::Outcome::kFailed, failed("pipe2")};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {IsolatedRun::Outcome::kFailed, failed("fork")};
  }
  if (child == 0) {
    ::close(fds[0]);
    // The caller stays outside the new PID namespace; its next child is the
    // namespace's first process.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) report(fds[1], kUnavailable, failed("unshare"));
    // If this fork fails, the middle process exits with 1 and writes no report, which the caller
    // turns into kFailed.
    const pid_t first = ::fork();
    if (first == 0) {
      // Private first, so the new /proc does not show up in the host's mounts.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report(fds[1], kUnavailable, failed("mount / private"));
      }
      // A procfs mount shows the PID namespace of the process that mounts it, so this has to
      // happen here and not in the middle process.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        report(fds[1], kUnavailable, failed("mount proc"));
      }
      report(fds[1], kRan, body());
    }
    int status = 0;
    if (first > 0) ::waitpid(first, &status, 0);
    ::_exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(fds[1]);
  // Drain the pipe before waitpid: a report larger than the pipe's buffer would block its writer,
  // and the wait would never end.
  std::string got;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Even an empty text is sent with its tag, so no bytes at all means that no report was written.
  if (got.empty()) {
    return {IsolatedRun::Outcome::kFailed, WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                                : "ended with status " +
                                                                      std::to_string(WEXITSTATUS(status)) +
                                                                      " and no report"};
  }
  const IsolatedRun::Outcome outcome =
      got[0] == kRan ? IsolatedRun::Outcome::kRan
                     : (got[0] == kUnavailable ? IsolatedRun::Outcome::kUnavailable : IsolatedRun::Outcome::kFailed);
  return {outcome, got.substr(1)};
}

}  // namespace agent::testing
