#pragma once

// Names the calling thread, so that per-thread figures (top -H, /proc/PID/task,
// profilers, debuggers) say which task a thread runs. The kernel keeps the
// first 15 characters.

namespace agent {

void NameThisThread(const char* name);

// Names the calling thread while it lives, then gives it back its name: for
// a library call that starts threads of its own, which take the name of the
// thread that starts them.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const char* name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  char saved_[16] = {};
};

}  // namespace agent
