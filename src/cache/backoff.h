#pragma once

// Delivery state of the flush and its back-off: after every ten flushes the
// failures are weighed, and a cluster that took none of them is left alone for
// a window of 30, 60, 120, then 300 seconds, during which flushes go straight
// to the disk spill.

#include <atomic>
#include <cstdint>

namespace agent::cache {

// Counters are since the last evaluation; times are Unix seconds.
struct DeliveryState {
  std::atomic<int64_t> ReqCount{0};
  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailedCount{0};
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
  std::atomic<int64_t> StartSleepTime{0};
  std::atomic<int64_t> SleepTime{0};
  std::atomic<int64_t> StartSleepTimeGray{0};
  std::atomic<int64_t> SleepTimeGray{0};
};

// Flushes between two evaluations.
inline constexpr int64_t kEvaluateEvery = 10;

// True while the window that opened at `startSleepTime` for `sleepTime`
// seconds is in force at `now`.
bool WindowInForce(int64_t startSleepTime, int64_t sleepTime, int64_t now);

// The length of the next window after one of `sleepTime` seconds: 0 -> 30 ->
// 60 -> 120 -> 300, which repeats.
int64_t SetSleepTime(int64_t sleepTime);

// The evaluation after a flush that started at `startTime`: with ten flushes
// or more counted, opens (or lengthens) the window of a cluster that failed
// with no success, closes it after a success, and resets the counters.
void EvaluateBackoff(DeliveryState& state, int64_t startTime);

}  // namespace agent::cache
