/*
 * Weighs the flush counters and sets a sleep window for each cluster. EvaluateBackoff waits until
 * ReqCount reaches kEvaluateEvery, judges the plain and the Gray counters separately, then zeroes
 * the counters but keeps the windows. WindowInForce tests a window's start and length against a
 * given time.
 */
#include "cache/backoff.h"

namespace agent::cache {
namespace {

void evaluateCluster(std::atomic<int64_t>& success, std::atomic<int64_t>& failed, std::atomic<int64_t>& startSleep,
                     std::atomic<int64_t>& sleep, int64_t startTime) {
  // A window still in force saw no attempts; its end is evaluated later.
  if (failed.load() <= 0 || !(sleep.load() < startTime - startSleep.load())) {
    return;
  }
  // One success among the failures is enough to close the window; with none, a window of 30
  // seconds is followed by one of 60.
  if (success.load() == 0) {
    startSleep.store(startTime);
    sleep.store(SetSleepTime(sleep.load()));
  } else {
    startSleep.store(0);
    sleep.store(0);
  }
}

}  // namespace

bool WindowInForce(int64_t startSleepTime, int64_t sleepTime, int64_t now) {
  return startSleepTime > 0 && sleepTime > 0 && now - startSleepTime < sleepTime;
}

int64_t SetSleepTime(int64_t sleepTime) {
  if (sleepTime < 30) {
    return 30;
  }
  if (sleepTime < 60) {
    return 60;
  }
  if (sleepTime < 120) {
    return 120;
  }
  return 300;
}

void EvaluateBackoff(DeliveryState& state, int64_t startTime) {
  if (state.ReqCount.load() < kEvaluateEvery) {
    return;
  }
  evaluateCluster(state.SuccessCount, state.FailedCount, state.StartSleepTime, state.SleepTime, startTime);
  evaluateCluster(state.SuccessCountGray, state.FailedCountGray, state.StartSleepTimeGray, state.SleepTimeGray,
                  startTime);
  state.ReqCount.store(0);
  state.SuccessCount.store(0);
  state.FailedCount.store(0);
  state.SuccessCountGray.store(0);
  state.FailedCountGray.store(0);
}

}  // namespace agent::cache
