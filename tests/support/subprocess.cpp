/*
 * Starts a program with fork and execv, sending its stdout and stderr to two temporary files that
 * the parent can read while it runs. Unlike a pipe, a file does not block a child whose output
 * nobody is reading. Wait polls for the end, reaps the child and then collects both files. The
 * destructor kills a child that was not reaped and deletes the files, so output has to be read
 * before then.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace agent::testing {

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a buffer it may change.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload taking an error code reports failure without throwing, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir) {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-child-XXXXXX").string();
  int outFd = mkstemp(pattern.data());
  outPath_ = pattern;
  pattern = (std::filesystem::temp_directory_path() / "agent-child-XXXXXX").string();
  int errFd = mkstemp(pattern.data());
  errPath_ = pattern;

  // Built before the fork, because allocating in the child of a multithreaded program could hang
  // on a lock held by another thread. The pointers borrow from argv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test program that ends without its destructors (a sanitizer's
    // report, a crash, ctest's time-out) takes its agents and sinks with it
    // instead of leaving them running. A parent gone before the request is
    // one that can no longer end the child.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The signal mask survives both fork and execv; a signal blocked in the test would otherwise
    // stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execv(args[0], args.data());
    // Reached only when execv fails. Wait then reports exit status 127, the same as for a failed
    // chdir.
    _exit(127);
  }
  close(outFd);
  close(errFd);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process. A failed fork leaves -1, which kill would
  // take as every process it may signal.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // Asked before the deadline is checked, so a child that has already ended is reaped even with
    // a limit of zero.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // A child killed here normally shows termSignal SIGKILL and keeps exitStatus at -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.out = Stdout();
  result.err = Stderr();
  return result;
}

std::string ChildProcess::Stdout() const { return ReadFile(outPath_); }
std::string ChildProcess::Stderr() const { return ReadFile(errPath_); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Both files are read whole each time, so text that arrives in two writes is still found. The
    // child's end is not noticed: without the text, the wait lasts the full limit.
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workDir,
                         std::chrono::milliseconds limit) {
  ChildProcess child(argv, workDir);
  return child.Wait(limit);
}

}  // namespace agent::testing
