#include "cron/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace agent::cron {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(HistoryTest, CpuThenDiskEverySecondFirstReadingAtOnce) {
  testing::FakeClock clock;
  std::vector<std::string> calls;
  std::vector<nanoseconds> at;
  HistoryBodies bodies;
  bodies.updateCpuStat = [&]() -> Status {
    calls.push_back("cpu");
    at.push_back(clock.Elapsed());
    return Error{"a failed sample does not stop the loop"};
  };
  bodies.updateDiskStats = [&]() -> Status {
    calls.push_back("disk");
    return {};
  };
  RunCpuDiskHistory(bodies, clock, [&] { return calls.size() >= 6; });
  EXPECT_EQ(calls, (std::vector<std::string>{"cpu", "disk", "cpu", "disk", "cpu", "disk"}));
  EXPECT_EQ(at, (std::vector<nanoseconds>{seconds(0), seconds(1), seconds(2)}));
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{seconds(1), seconds(1), seconds(1)}));
}

TEST(HistoryTest, AMissingBodyIsSkipped) {
  testing::FakeClock clock;
  int cpu = 0;
  HistoryBodies bodies;
  bodies.updateCpuStat = [&]() -> Status {
    ++cpu;
    return {};
  };
  RunCpuDiskHistory(bodies, clock, [&] { return cpu >= 2; });
  EXPECT_EQ(cpu, 2);
}

TEST(HistoryTest, PauseIsReadAtEveryPassAndDriftsByTheBody) {
  testing::FakeClock clock;
  int64_t pauseSeconds = 5;
  std::vector<nanoseconds> at;
  RunHistoryLoop(
      [&] {
        at.push_back(clock.Elapsed());
        clock.Advance(seconds(1));  // the body's own time is not subtracted from the pause
        pauseSeconds = 7;
      },
      [&] { return nanoseconds(seconds(pauseSeconds)); }, clock, [&] { return at.size() >= 3; });
  EXPECT_EQ(at, (std::vector<nanoseconds>{seconds(0), seconds(8), seconds(16)}));
}

}  // namespace
}  // namespace agent::cron
