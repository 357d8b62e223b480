#include "cron/history.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace agent::cron {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs the timer service's wake-ups on the fake clock until `done`.
void DriveUntil(TimerService& timers, testing::FakeClock& clock, const std::function<bool()>& done) {
  while (!done()) {
    const std::optional<TimerService::TimePoint> next = timers.RunDue();
    ASSERT_TRUE(next.has_value());
    clock.Advance(*next - clock.Monotonic());
  }
}

TEST(HistoryTest, CpuThenDiskEverySecondAfterThePassFirstReadingAtOnce) {
  testing::FakeClock clock;
  TimerService timers(clock, std::chrono::milliseconds(100));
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
    clock.Advance(std::chrono::milliseconds(10));  // the pass's own time is not subtracted from the pause
    return {};
  };
  AddCpuDiskHistory(bodies, timers);
  DriveUntil(timers, clock, [&] { return calls.size() >= 6; });
  EXPECT_EQ(calls, (std::vector<std::string>{"cpu", "disk", "cpu", "disk", "cpu", "disk"}));
  EXPECT_EQ(at,
            (std::vector<nanoseconds>{seconds(0), std::chrono::milliseconds(1010), std::chrono::milliseconds(2020)}));
}

TEST(HistoryTest, AMissingBodyIsSkipped) {
  testing::FakeClock clock;
  TimerService timers(clock, std::chrono::milliseconds(100));
  int cpu = 0;
  HistoryBodies bodies;
  bodies.updateCpuStat = [&]() -> Status {
    ++cpu;
    return {};
  };
  AddCpuDiskHistory(bodies, timers);
  DriveUntil(timers, clock, [&] { return cpu >= 2; });
  EXPECT_EQ(cpu, 2);
}

// Passes run in place here; the agent runs them on its worker pool.
void InPlace(std::function<void()> job) { job(); }

TEST(HistoryTest, PauseIsReadAtEveryPassAndDriftsByTheBody) {
  testing::FakeClock clock;
  TimerService timers(clock, std::chrono::milliseconds(100));
  int64_t pauseSeconds = 5;
  std::vector<nanoseconds> at;
  AddHistoryLoop(
      timers, InPlace,
      [&] {
        at.push_back(clock.Elapsed());
        clock.Advance(seconds(1));  // the body's own time is not subtracted from the pause
        pauseSeconds = 7;
      },
      [&] { return nanoseconds(seconds(pauseSeconds)); });
  DriveUntil(timers, clock, [&] { return at.size() >= 3; });
  EXPECT_EQ(at, (std::vector<nanoseconds>{seconds(0), seconds(8), seconds(16)}));
}

// The network loop samples first and then pauses interval.net seconds of the
// record current at that moment, so a reload reaches the next pause; the
// other loops and the CPU and disk sampler run beside it.
TEST(NetHistoryTest, PausesTheConfiguredIntervalReadAtEveryPass) {
  testing::FakeClock clock;
  TimerService timers(clock, std::chrono::milliseconds(100));
  config::GlobalConfig cfg;
  cfg.interval = config::IntervalSection{.net = 30};
  config::Source config(cfg);
  std::vector<nanoseconds> at;
  int cpu = 0;
  HistoryBodies bodies;
  bodies.updateCpuStat = [&]() -> Status {
    ++cpu;
    return {};
  };
  bodies.updateIfStats = [&]() -> Status {
    at.push_back(clock.Elapsed());
    if (at.size() == 2) {
      config::GlobalConfig reloaded;
      reloaded.interval = config::IntervalSection{.net = 45};
      config.Set(std::make_shared<const config::GlobalConfig>(reloaded));
    }
    return Error{"a failed sample does not stop the loop"};
  };
  InitDataHistory(bodies, config, timers, InPlace);
  DriveUntil(timers, clock, [&] { return at.size() >= 3; });
  EXPECT_EQ(at, (std::vector<nanoseconds>{seconds(0), seconds(30), seconds(75)}));
  EXPECT_EQ(cpu, 76);  // every second from the start to 75 s
}

TEST(NetHistoryTest, IntervalOfZeroOrLessIsReplacedBySixtyInTheRecord) {
  struct Case {
    const char* what;
    std::optional<config::IntervalSection> interval;
    std::optional<int64_t> written;  // interval.net afterwards; none: no section
  };
  const std::vector<Case> cases = {
      {"zero", config::IntervalSection{.cpu = 5, .net = 0}, 60},
      {"negative", config::IntervalSection{.net = -3}, 60},
      {"positive is kept", config::IntervalSection{.net = 1}, 1},
      {"no section", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    config::GlobalConfig cfg;
    cfg.interval = c.interval;
    config::Source config(cfg);
    const nanoseconds want = c.written == 1 ? seconds(1) : seconds(60);
    EXPECT_EQ(NetHistoryPause(config), want) << c.what;
    const auto& after = config.Get()->interval;
    EXPECT_EQ(after.has_value(), c.written.has_value()) << c.what;
    if (after && c.written) {
      EXPECT_EQ(after->net, *c.written) << c.what;
      EXPECT_EQ(after->cpu, c.interval->cpu) << c.what;
    }
  }
}

// The two process samplers' pauses: interval.agent seconds (10 for 0 or
// less) and transfer.interval / 2 seconds (60 written for 0 or less), each
// value written back into the record.
TEST(ProcessHistoryTest, PausesFromTheRecordWithTheirDefaultsWrittenBack) {
  struct Case {
    const char* what;
    int64_t agent, transfer;
    nanoseconds wantProcess, wantCommon;
    int64_t agentAfter, transferAfter;
  };
  const std::vector<Case> cases = {
      {"configured", 7, 30, seconds(7), seconds(15), 7, 30},
      {"odd transfer interval rounds down", 7, 31, seconds(7), seconds(15), 7, 31},
      {"zero", 0, 0, seconds(10), seconds(30), 10, 60},
      {"negative", -5, -1, seconds(10), seconds(30), 10, 60},
      {"transfer interval 1 still pauses a second", 1, 1, seconds(1), seconds(1), 1, 1},
  };
  for (const Case& c : cases) {
    config::GlobalConfig cfg;
    cfg.interval = config::IntervalSection{.cpu = 3, .agent = c.agent};
    cfg.transfer = config::TransferSection{};
    cfg.transfer->interval = c.transfer;
    config::Source config(cfg);
    EXPECT_EQ(ProcessHistoryPause(config), c.wantProcess) << c.what;
    EXPECT_EQ(CommonProcessHistoryPause(config), c.wantCommon) << c.what;
    EXPECT_EQ(config.Get()->Interval().agent, c.agentAfter) << c.what;
    EXPECT_EQ(config.Get()->Interval().cpu, 3) << c.what;
    EXPECT_EQ(config.Get()->Transfer().interval, c.transferAfter) << c.what;
  }
  // Without the sections the defaults are used and nothing is written.
  config::Source empty(config::GlobalConfig{});
  EXPECT_EQ(ProcessHistoryPause(empty), seconds(10));
  EXPECT_EQ(CommonProcessHistoryPause(empty), seconds(30));
  EXPECT_FALSE(empty.Get()->interval.has_value());
  EXPECT_FALSE(empty.Get()->transfer.has_value());
}

}  // namespace
}  // namespace agent::cron
