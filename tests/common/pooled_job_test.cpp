#include "common/pooled_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "support/fake_clock.h"

namespace agent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(UntilNextTickTest, KeepsThePhaseAndDropsMissedTicks) {
  const steady_clock::time_point origin(seconds(100));
  struct Case {
    const char* what;
    nanoseconds now;  // after origin
    nanoseconds want;
  };
  const Case cases[] = {
      {"before the first tick", seconds(3), seconds(7)},
      {"at the origin", seconds(0), seconds(10)},
      {"on a tick: the next one", seconds(20), seconds(10)},
      {"a pass overran three ticks", seconds(34), seconds(6)},
      {"just before a tick", std::chrono::milliseconds(9999), std::chrono::milliseconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UntilNextTick(origin, origin + c.now, seconds(10)), c.want) << c.what;
  }
}

// Passes through an executor that keeps them until the test runs them, as a
// busy pool would: the timer's task never runs a pass itself, and the next
// pass is planned only once the one before has ended.
TEST(PooledJobTest, PassesRunThroughTheExecutorOneAtATimeEachPauseAfterTheEnd) {
  testing::FakeClock clock;
  TimerService timers(clock, nanoseconds(0));
  std::vector<std::function<void()>> handed;
  std::vector<nanoseconds> ran;
  AddPooledJob(
      timers, [&](std::function<void()> job) { handed.push_back(std::move(job)); }, seconds(5),
      [&]() -> std::optional<nanoseconds> {
        ran.push_back(clock.Elapsed());
        clock.Advance(seconds(2));  // the pass's own time
        if (ran.size() == 3) return std::nullopt;
        return seconds(10);
      });
  auto wakeUp = [&] {
    const std::optional<TimerService::TimePoint> next = timers.RunDue();
    if (next) clock.Advance(*next - clock.Monotonic());
    (void)timers.RunDue();
  };
  wakeUp();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(ran.empty());
  // While the pass waits in the executor, no second one is planned.
  EXPECT_FALSE(timers.RunDue().has_value());
  clock.Advance(seconds(1));  // the pool was busy for a second
  handed.back()();
  wakeUp();
  ASSERT_EQ(handed.size(), 2u);
  handed.back()();
  wakeUp();
  ASSERT_EQ(handed.size(), 3u);
  handed.back()();
  EXPECT_EQ(ran, (std::vector<nanoseconds>{seconds(6), seconds(18), seconds(30)}));
  // The third pass ended the job.
  EXPECT_FALSE(timers.RunDue().has_value());
}

}  // namespace
}  // namespace agent
