#include "common/stop_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>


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

// A stop during a long wait ends it at once; the longest pause stands for
// "until stopped" without overflowing.
TEST(StopEventTest, AStopEndsALongWaitAtOnce) {
  const std::chrono::nanoseconds longWaits[] = {hours(1), std::chrono::nanoseconds::max()};
  for (const auto wait : longWaits) {
    StopEvent stop;
    const auto start = steady_clock::now();
    std::thread stopper([&] { stop.Stop(); });
    const bool ranItsCourse = stop.WaitFor(wait);
    stopper.join();
    EXPECT_FALSE(ranItsCourse);
    EXPECT_LT(steady_clock::now() - start, seconds(60));
  }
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
