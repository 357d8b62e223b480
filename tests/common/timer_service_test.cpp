#include "common/timer_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace agent {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The service's wake-ups on a fake clock: runs what is due, moves the clock to
// the planned wake-up, and so on `wakeUps` times; returns the wake-up times.
std::vector<nanoseconds> Drive(TimerService& timers, testing::FakeClock& clock, int wakeUps) {
  std::vector<nanoseconds> woke;
  for (int i = 0; i < wakeUps; ++i) {
    woke.push_back(clock.Elapsed());
    const std::optional<TimerService::TimePoint> next = timers.RunDue();
    if (!next) break;
    clock.Advance(*next - clock.Monotonic());
  }
  return woke;
}

// A job that notes when it ran, takes `busy` of the clock's time and asks for
// `pause` before its next run.
TimerService::Job Noting(testing::FakeClock& clock, std::vector<std::string>& runs, const std::string& name,
                         nanoseconds busy, nanoseconds pause) {
  return [&clock, &runs, name, busy, pause]() -> std::optional<nanoseconds> {
    runs.push_back(name + "@" + std::to_string(clock.Elapsed() / milliseconds(1)));
    clock.Advance(busy);
    return pause;
  };
}

TEST(TimerServiceTest, APauseCountsFromTheEndOfTheRun) {
  testing::FakeClock clock;
  TimerService timers(clock, milliseconds(100));
  std::vector<std::string> runs;
  timers.Add(nanoseconds(0), Noting(clock, runs, "a", milliseconds(200), seconds(1)));
  Drive(timers, clock, 3);
  EXPECT_EQ(runs, (std::vector<std::string>{"a@0", "a@1200", "a@2400"}));
}

// Jobs whose due times lie within the slack share a wake-up: the earlier one
// waits for the later, never the other way round, and from then on they stay
// together. Jobs further apart keep their own wake-ups.
TEST(TimerServiceTest, JobsDueWithinTheSlackShareAWakeUp) {
  struct Case {
    const char* name;
    nanoseconds secondStart;
    std::vector<std::string> runs;
    std::vector<nanoseconds> wakeUps;
  };
  const Case cases[] = {
      {"within the slack",
       milliseconds(1050),
       {"a@0", "a@1050", "b@1050", "a@2050", "b@2050"},
       {seconds(0), milliseconds(1050), milliseconds(2050)}},
      {"beyond the slack",
       milliseconds(1500),
       {"a@0", "a@1000", "b@1500", "a@2000", "b@2500"},
       {seconds(0), seconds(1), milliseconds(1500), seconds(2), milliseconds(2500)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    TimerService timers(clock, milliseconds(100));
    std::vector<std::string> runs;
    timers.Add(nanoseconds(0), Noting(clock, runs, "a", nanoseconds(0), seconds(1)));
    timers.Add(c.secondStart, Noting(clock, runs, "b", nanoseconds(0), seconds(1)));
    EXPECT_EQ(Drive(timers, clock, static_cast<int>(c.wakeUps.size())), c.wakeUps);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(TimerServiceTest, AJobWithoutAPauseEndsAndAJobMayAddAnother) {
  testing::FakeClock clock;
  TimerService timers(clock, milliseconds(100));
  std::vector<std::string> runs;
  int left = 2;
  timers.Add(seconds(1), [&]() -> std::optional<nanoseconds> {
    runs.push_back("a@" + std::to_string(clock.Elapsed() / milliseconds(1)));
    if (--left > 0) return seconds(1);
    timers.Add(seconds(5), Noting(clock, runs, "b", nanoseconds(0), seconds(1)));
    return std::nullopt;
  });
  Drive(timers, clock, 4);
  EXPECT_EQ(runs, (std::vector<std::string>{"a@1000", "a@2000", "b@7000"}));
}

TEST(TimerServiceTest, WithoutJobsThereIsNoWakeUp) {
  testing::FakeClock clock;
  TimerService timers(clock, milliseconds(100));
  EXPECT_EQ(timers.RunDue(), std::nullopt);
  timers.Add(seconds(3), [] { return std::optional<nanoseconds>(); });
  EXPECT_EQ(timers.RunDue(), clock.Monotonic() + seconds(3)) << "not due yet";
  clock.Advance(seconds(3));
  EXPECT_EQ(timers.RunDue(), std::nullopt);
}

// On the real clock: a job added to a sleeping task runs without waiting for
// the task's planned wake-up, and a stop ends the task at once, whether it
// sleeps without jobs or until a job an hour away.
TEST(TimerServiceTest, TheTaskRunsNewJobsAndStopsAtOnce) {
  for (const bool farJob : {false, true}) {
    TimerService timers(SystemClock(), milliseconds(100));
    timers.Start();
    if (farJob) {
      timers.Add(hours(1), [] { return std::optional<nanoseconds>(hours(1)); });
    }
    std::promise<void> ran;
    timers.Add(nanoseconds(0), [&]() -> std::optional<nanoseconds> {
      ran.set_value();
      return std::nullopt;
    });
    EXPECT_EQ(ran.get_future().wait_for(seconds(10)), std::future_status::ready);
    const auto start = steady_clock::now();
    timers.Stop();
    EXPECT_LT(steady_clock::now() - start, seconds(60));
  }
}

TEST(TimerServiceTest, NoJobRunsAfterTheStop) {
  testing::FakeClock clock;
  TimerService timers(clock, milliseconds(100));
  int runs = 0;
  timers.Add(nanoseconds(0), [&]() -> std::optional<nanoseconds> {
    ++runs;
    timers.Stop();
    return seconds(1);
  });
  timers.Add(nanoseconds(0), [&]() -> std::optional<nanoseconds> {
    ++runs;
    return seconds(1);
  });
  EXPECT_EQ(timers.RunDue(), std::nullopt);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace agent
