/*
 * Starts an external program with its standard output on a pipe. The constructor only resolves the
 * path and keeps a lookup failure for Start to report. Start creates the pipe and the eventfd,
 * spawns the program, and on success hands both descriptors to the shared WaitState, which closes
 * them when its last owner lets go. Output reads from that same state under its lock.
 */
#include "plugins/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/errno_text.h"
#include "plugins/wait_state.h"

extern char** environ;

namespace agent::plugins {
namespace {

bool isExecutableFile(const std::string& path) {
  // A directory can pass the X_OK check as well, so the regular-file test is what keeps it from
  // being taken for a program.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a name stands for, searched in PATH like the shell does.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Equality is allowed so that an empty last entry is still tried: for "/bin:" the second pass
  // starts at 5, the size, and searches ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return Error{"exec: \"" + name + "\": executable file not found in $PATH"};
}

}  // namespace

Command::Command(const std::string& name, std::vector<std::string> args) {
  Result<std::string> path = lookPath(name);
  if (path.ok()) {
    path_ = path.value();
  } else {
    path_ = name;
    lookError_ = path.error();
  }
  argv_.reserve(args.size() + 1);
  // The program sees the name as the caller gave it in argv[0], not the resolved path.
  argv_.push_back(name);
  for (auto& arg : args) {
    argv_.push_back(std::move(arg));
  }
}

std::unique_ptr<Command> Command::Shell(const std::string& text) {
  auto cmd = std::make_unique<Command>("bash", std::vector<std::string>{"-o", "pipefail", "-c", text});
  cmd->shellPipeline_ = true;
  return cmd;
}

Command::~Command() {
  // After the hand-over the waiter does the reaping, and the process id may by now belong to
  // another process, so nothing is killed or reaped here.
  if (!started_ || handedToRunner_) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Status Command::Start() {
  if (started_ || startError_) {
    return Error{"exec: already started"};
  }
  if (lookError_) {
    startError_ = lookError_;
    return *startError_;
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    startError_ = Error{"pipe: " + ErrnoText(errno)};
    return *startError_;
  }
  int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd < 0) {
    startError_ = Error{"eventfd: " + ErrnoText(errno)};
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return *startError_;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives the exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets and files of the agent opened without close-on-exec must not live
  // on in a hung child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The agent blocks its stop signals to wait for them and may ignore others;
  // the program starts with a clean signal state.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  // The disposition of these two signals cannot be changed, so they are kept out of the set to
  // reset.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its own process id, which is why
  // a kill of -pid reaches the whole pipeline.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(argv_.size() + 1);
  for (auto& arg : argv_) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  // posix_spawn returns its error number, so the text is built from rc and not from errno.
  if (rc != 0) {
    ::close(pipeFds[0]);
    ::close(cancelFd);
    startError_ = Error{"fork/exec " + path_ + ": " + ErrnoText(rc)};
    return *startError_;
  }
  pid_ = pid;
  started_ = true;
  state_ = std::make_shared<detail::WaitState>(pid, pipeFds[0], cancelFd, shellPipeline_);
  return Status();
}

std::string Command::Output() const {
  if (!state_) {
    return "";
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}

}  // namespace agent::plugins
