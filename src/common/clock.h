#pragma once

// Time and pauses are handed in, so tests control the clock instead of sleeping.

#include <chrono>

namespace agent {

class StopEvent;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
  // Sleeps `duration` unless `stop` comes first; false when stopped. The real
  // clock wakes at the stop at once; a fake clock by default sleeps as Sleep
  // does and then looks at `stop`.
  virtual bool SleepUnless(std::chrono::nanoseconds duration, const StopEvent& stop);
};

// The real clock of the process.
Clock& SystemClock();

}  // namespace agent
