#include "common/stop_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "support/fake_clock.h"

namespace agent {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(StopEventTest, AWaitRunsItsCourseUnlessStopped) {
  StopEvent stop;
  EXPECT_FALSE(stop.Stopped());
  EXPECT_TRUE(stop.WaitFor(milliseconds(1)));
  EXPECT_TRUE(stop.WaitFor(milliseconds(-5))) << "a pause already over";
  stop.Stop();
  EXPECT_TRUE(stop.Stopped());
  EXPECT_FALSE(stop.WaitFor(hours(1))) << "at once once stopped";
}

// A stop during a long wait ends it at once, on the real clock as on the event
// itself; the longest pause stands for "until stopped" without overflowing.
TEST(StopEventTest, AStopEndsALongWaitAtOnce) {
  const std::chrono::nanoseconds longWaits[] = {hours(1), std::chrono::nanoseconds::max()};
  for (const auto wait : longWaits) {
    for (bool throughClock : {false, true}) {
      StopEvent stop;
      const auto start = steady_clock::now();
      std::thread stopper([&] { stop.Stop(); });
      const bool ranItsCourse = throughClock ? SystemClock().SleepUnless(wait, stop) : stop.WaitFor(wait);
      stopper.join();
      EXPECT_FALSE(ranItsCourse);
      EXPECT_LT(steady_clock::now() - start, seconds(60));
    }
  }
}

TEST(StopEventTest, AFakeClockSleepsThePauseAndThenLooksAtTheStop) {
  testing::FakeClock clock;
  StopEvent stop;
  const auto before = clock.Monotonic();
  EXPECT_TRUE(clock.SleepUnless(seconds(300), stop));
  EXPECT_EQ(clock.Monotonic() - before, seconds(300));
  stop.Stop();
  EXPECT_FALSE(clock.SleepUnless(seconds(300), stop));
  EXPECT_EQ(clock.Monotonic() - before, seconds(300)) << "no pause once stopped";
}

// A waiter for a condition hears a change made before Wake(), and a stop; a
// condition already true needs no wake at all.
TEST(StopEventTest, WaitUntilHearsAWokenConditionOrTheStop) {
  for (const bool stopInstead : {false, true}) {
    StopEvent event;
    std::atomic<bool> ready{false};
    std::thread waker([&] {
      if (stopInstead) {
        event.Stop();
      } else {
        ready = true;
        event.Wake();
      }
    });
    EXPECT_EQ(event.WaitUntil([&] { return ready.load(); }), !stopInstead);
    waker.join();
  }
  StopEvent event;
  EXPECT_TRUE(event.WaitUntil([] { return true; }));
}

}  // namespace
}  // namespace agent
