/*
 * Implements Clock with the standard library's clocks and thread sleep, behind one shared
 * instance.
 */
#include "common/clock.h"

#include <thread>


namespace agent {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& SystemClock() {
  // Built on the first call; the language makes that initialization thread-safe.
  static RealClock clock;
  return clock;
}

}  // namespace agent
