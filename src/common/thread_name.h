#pragma once

// Names the calling thread, so that per-thread figures (top -H, /proc/PID/task,
// profilers, debuggers) say which task a thread runs. The kernel keeps the
// first 15 characters.

namespace agent {

void NameThisThread(const char* name);

}  // namespace agent
