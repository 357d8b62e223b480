#pragma once

// Runs a program as a child process with its output captured, for tests that
// exercise the real binaries.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace agent::testing {

struct ProcessResult {
  int exitStatus = -1;  // exit status, or -1 when killed by a signal
  int termSignal = 0;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `argv` in `workDir` with stdout and stderr captured to files. The
  // child is killed when the thread that starts it ends, the test program's
  // end included, however it ends: start it on the test's own thread.
  ChildProcess(const std::vector<std::string>& argv, const std::string& workDir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal);
  // Waits for the end; kills the child (SIGKILL) after `limit`.
  ProcessResult Wait(std::chrono::milliseconds limit);
  // Output so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` appears on stdout or stderr; false after `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
};

// Starts, waits (at most `limit`) and returns the result.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workDir,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace agent::testing
