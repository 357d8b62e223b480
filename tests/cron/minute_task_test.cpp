// The job that feeds the minute history: it waits for each minute's start,
// records the minute that ended, leaves gaps for minutes it slept through and
// ends once stopped.

#include "cron/minute_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "support/fake_clock.h"

namespace agent::cron {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kT0 = 1'800'000'000;  // a minute start

// What happens during one pause: the task sleeps `overslept` longer than it
// asked (the process was stopped), and the counters, the queue and the load
// the load collector left on its gauge move.
struct Step {
  seconds overslept{0};
  int64_t delivered = 0;
  int64_t queueLen = 0;
  double load1 = 0;
};

// Runs the job on a timer service with a fake clock starting at `start`, one
// step per pause between wake-ups; after the last step the job is stopped.
struct TaskRun {
  agent::testing::FakeClock clock;
  metrics::Stats stats;
  metrics::MinuteHistory history;
  metrics::Gauges gauges;
  int64_t queueLen = 0;
  std::vector<nanoseconds> pauses;

  TaskRun(int64_t start, const std::vector<Step>& steps) {
    clock.SetWallSeconds(start);
    TimerService timers(clock, std::chrono::milliseconds(200));
    bool stopped = false;
    AddMinuteRecords({.clock = &clock,
                      .stats = &stats,
                      .history = &history,
                      .gauges = &gauges,
                      .queueLen = [this] { return queueLen; },
                      .stopped = [&] { return stopped; }},
                     timers);
    size_t next = 0;
    for (std::optional<TimerService::TimePoint> wake = timers.RunDue(); wake; wake = timers.RunDue()) {
      const nanoseconds pause = *wake - clock.Monotonic();
      pauses.push_back(pause);
      if (next == steps.size()) {
        stopped = true;
        clock.Advance(pause);
        continue;
      }
      const Step& step = steps[next++];
      clock.Advance(pause + step.overslept);
      stats.TransferSuccessNum += step.delivered;
      queueLen = step.queueLen;
      gauges.ProLoadAvg1Min().Set(step.load1);
    }
  }

  std::optional<metrics::MinuteSample> minute(int64_t m) {
    for (const auto& s : history.LastHour(clock.WallSeconds())) {
      if (s && s->minute == kT0 + m * 60) return s;
    }
    return std::nullopt;
  }
};

TEST(MinuteTask, RecordsEachMinuteAtTheStartOfTheNext) {
  // Started mid-minute: the first pause ends the partial minute.
  TaskRun r(kT0 + 45, {{.delivered = 3, .load1 = 0.5}, {.delivered = 10, .queueLen = 4, .load1 = 1.25}, {.delivered = 20}});

  EXPECT_EQ(r.pauses, (std::vector<nanoseconds>{seconds(15), seconds(60), seconds(60), seconds(60)}));
  ASSERT_TRUE(r.minute(0) && r.minute(1) && r.minute(2));
  EXPECT_EQ(r.minute(0)->delivered, 3);
  EXPECT_EQ(r.minute(1)->delivered, 10);
  EXPECT_EQ(r.minute(1)->queueLen, 4);
  EXPECT_EQ(r.minute(2)->delivered, 20);
  EXPECT_EQ(r.minute(2)->queueLen, 0);
  // The host's readings as the gauges held them when each minute ended.
  EXPECT_EQ(r.minute(0)->host.load1, 0.5);
  EXPECT_EQ(r.minute(1)->host.load1, 1.25);
  EXPECT_EQ(r.minute(2)->host.load1, 0.0);
  EXPECT_FALSE(r.minute(2)->host.cpuBusyPercent);  // no CPU cycle ran
}

TEST(MinuteTask, MinutesSleptThroughStayEmpty) {
  // The process is stopped for 200 s during the second pause: it wakes at
  // kT0 + 320 s, files minute 4 and waits 40 s for the next minute.
  TaskRun r(kT0, {{.delivered = 1}, {.overslept = seconds(200), .delivered = 7}, {}});

  EXPECT_EQ(r.pauses, (std::vector<nanoseconds>{seconds(60), seconds(60), seconds(40), seconds(60)}));
  EXPECT_TRUE(r.minute(0));
  for (int64_t m : {1, 2, 3}) EXPECT_FALSE(r.minute(m)) << m;
  ASSERT_TRUE(r.minute(4));
  EXPECT_EQ(r.minute(4)->delivered, 7);
  EXPECT_TRUE(r.minute(5));
}

TEST(MinuteTask, AStopBeforeTheFirstMinuteRecordsNothing) {
  TaskRun r(kT0 + 10, {});
  EXPECT_EQ(r.pauses, (std::vector<nanoseconds>{seconds(50)}));
  for (const auto& s : r.history.LastHour(kT0 + 3600)) EXPECT_FALSE(s);
}

}  // namespace
}  // namespace agent::cron
