#pragma once

// A clock that only moves when told to: a pause is recorded and moves the time
// forward at once, so a loop paced by hours runs through in microseconds. A
// test that must step a task on another thread pause by pause holds the pauses
// instead.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace agent::testing {

class FakeClock final : public Clock {
 public:
  // The monotonic time starts at the steady clock's epoch, so tests read it
  // as the time elapsed since the clock was made.
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)))
      : wall_(start) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  // Records the pause; a held pause then waits for the test to let it pass.
  // The time moves on by the pause (a negative one takes no time).
  void Sleep(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_ || released_ > 0; });
    if (released_ > 0) --released_;
    if (d > d.zero()) advanceLocked(d);
  }

  // Time spent working, not pausing: both the wall and the monotonic time move.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(d);
  }
  // Moves the wall clock only, as an operator setting the time does.
  void SetWall(std::chrono::system_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = now;
  }
  void SetWallSeconds(int64_t unixSeconds) {
    SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
  }
  int64_t WallSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }

  // Monotonic time since the clock was made.
  std::chrono::nanoseconds Elapsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return elapsed_;
  }
  // Every pause begun so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

  // From now on every pause waits until ReleaseOne() or ReleaseAll().
  void HoldPauses() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  // Lets one held pause end (the current one, or the next to begin).
  void ReleaseOne() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  // Ends every held pause and holds none from now on.
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // Whether `count` pauses have begun within `limit`.
  bool WaitForPauses(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= count; });
  }

 private:
  void advanceLocked(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    elapsed_ += d;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool holding_ = false;
  int released_ = 0;
};

}  // namespace agent::testing
