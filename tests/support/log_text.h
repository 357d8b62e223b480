#pragma once

// The agent log of a test program, and polling for a condition reached on
// other threads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "log/log.h"
#include "support/subprocess.h"

namespace agent::testing {

// Everything the agent log of this test program holds so far; the log goes to
// a temporary directory, set up at the first call.
inline std::string LoggedText() {
  static TempDir dir;  // removed at exit; lines logged after that go nowhere
  static bool started = [] {
    log::InitLogger(dir.path(), "test_", ".log", 50, "DEBUG");
    return true;
  }();
  (void)started;
  log::Flush();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    text += ReadFile(entry.path().string());
  }
  return text;
}

// Whether `done` became true within `limit`, asking every 10 ms.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace agent::testing
