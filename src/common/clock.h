#pragma once

// Time and pauses are handed in, so tests control the clock instead of sleeping.

#include <chrono>

namespace agent {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

// The real clock of the process.
Clock& SystemClock();

}  // namespace agent
