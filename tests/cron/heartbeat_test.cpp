/*
 * Runs the alive-signal and version-report jobs on a timer service with a fake clock, so that a
 * year of pauses passes without real waiting. Each test adds one job with a lambda in place of the
 * remote call, then steps the timer until enough calls came in or no job is left. The lambdas note
 * counts, arguments and the number of sleeps so far, and the checks compare these afterwards. Jobs
 * run in place on the test's own thread, so the captured locals need no lock.
 */
#include "cron/heartbeat.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "common/timer_service.h"
#include "config/config.h"
#include "log/log.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::cron {
namespace {

class HeartbeatLoopTest : public ::testing::Test {
 protected:
  config::Source config_;
  void SetUp() override { setAliveInterval(0); }
  // Publishes a whole new record instead of editing the current one, so a call from inside a
  // running job acts as a configuration reload.
  void setAliveInterval(int64_t seconds) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->ip = "10.9.8.7";
    cfg->heartbeat = config::HeartbeatSection{};
    cfg->heartbeat->alive_interval = seconds;
    config_.Set(cfg);
  }
  // Steps the timer on the fake clock until `done`, the calls run in place;
  // each wait shows in clock_.Sleeps().
  void DriveUntil(const std::function<bool()>& done) {
    while (!done()) {
      const std::optional<TimerService::TimePoint> next = timers_.RunDue();
      // No next wake-up means no job is left, so the loop ends even when `done` never turns true.
      if (!next) return;
      // `done` is looked at only after this wait, so the last entry of Sleeps() is the pause that
      // follows the final call, unless the job ended with that call.
      clock_.Sleep(*next - clock_.Monotonic());
    }
  }
  static void InPlace(std::function<void()> job) { job(); }

  testing::LogReader logs_;
  testing::FakeClock clock_;
  // Built from clock_, and members are built in declaration order, so clock_ has to stay above it.
  TimerService timers_{clock_, std::chrono::nanoseconds(0)};
};

orvane3::HeartbeatAliveResponse answer(int64_t count, int64_t timestamp) {
  orvane3::HeartbeatAliveResponse rsp;
  rsp.set_count(count);
  rsp.set_timestamp(timestamp);
  return rsp;
}

TEST_F(HeartbeatLoopTest, AliveSignalsGoOutAfterEachPauseWithARunningCount) {
  std::vector<int64_t> counts;
  std::vector<std::string> ips;
  std::vector<int64_t> sleepsBefore;
  AddAliveSignals(
      config_,
      [&](int64_t count, const std::string& ip) -> Result<orvane3::HeartbeatAliveResponse> {
        counts.push_back(count);
        ips.push_back(ip);
        sleepsBefore.push_back(static_cast<int64_t>(clock_.Sleeps().size()));
        // A failed signal must neither stop the job nor hold back the count: 3 still follows at
        // the next pause.
        if (count == 2) {
          return Error{"rpc error: code = Unavailable desc = down"};
        }
        return answer(count, 1700000000 + count);
      },
      timers_, InPlace);
  DriveUntil([&] { return counts.size() >= 3; });

  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.9.8.7", "10.9.8.7", "10.9.8.7"}));
  EXPECT_EQ(sleepsBefore, (std::vector<int64_t>{1, 2, 3}));     // the first signal waits one pause too
  EXPECT_EQ(clock_.Sleeps().back(), std::chrono::seconds(60));  // 0 means the default pause
  const std::string text = logs_.Text();
  // The call takes no time on the fake clock, so the logged duration is the pause: 60 s is
  // 60000000000 ns. The timestamp is the one from the answer, 1700000000 + 1.
  EXPECT_NE(text.find("[cron][UpdateHeartbeatAlive] Count 1 alive signal got response, timestamp: 1700000001, "
                      "duration:60000000000"),
            std::string::npos);
  EXPECT_NE(text.find("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: rpc error: code = "
                      "Unavailable desc = down"),
            std::string::npos);
  EXPECT_NE(text.find("Count 3 alive signal got response"), std::string::npos);
}

TEST_F(HeartbeatLoopTest, ConfiguredPauseIsReadOnce) {
  setAliveInterval(5);
  int calls = 0;
  AddAliveSignals(
      config_,
      [&](int64_t count, const std::string&) -> Result<orvane3::HeartbeatAliveResponse> {
        if (++calls == 1) {
          setAliveInterval(30);  // a later reload does not change a running task
        }
        return answer(count, 0);
      },
      timers_, InPlace);
  DriveUntil([&] { return calls >= 2; });
  // This is the wait planned after the second call, when the record already said 30; a job that
  // read the interval again would show 30 s here.
  EXPECT_EQ(clock_.Sleeps().back(), std::chrono::seconds(5));
}

TEST_F(HeartbeatLoopTest, CountStartsAgainAfterAYearOfSignals) {
  log::SetLogLevel("ERROR");  // half a million success lines are not the point here
  int64_t last = 0;
  int64_t calls = 0;
  std::vector<int64_t> tail;
  AddAliveSignals(
      config_,
      [&](int64_t count, const std::string&) -> Result<orvane3::HeartbeatAliveResponse> {
        ++calls;
        // Accepts a 1 at any point, so this check alone does not fix where the count restarts;
        // `tail` does.
        if (count != last + 1 && count != 1) {
          ADD_FAILURE() << "count " << count << " after " << last;
        }
        last = count;
        // Keeps the counts of calls 518399 to 518402 only. At one signal a minute, 518400 signals
        // are 360 days of 1440 minutes, after which the count goes back to 1.
        if (calls >= 518399) {
          tail.push_back(count);
        }
        return answer(count, 0);
      },
      timers_, InPlace);
  DriveUntil([&] { return calls >= 518402; });
  EXPECT_EQ(tail, (std::vector<int64_t>{518399, 518400, 1, 2}));
  // The other tests look for success lines in the log, so the level has to be put back; the marker
  // shows that INFO lines are written again.
  log::SetLogLevel("DEBUG");
  log::INFO("marker");
  EXPECT_NE(logs_.Text().find("marker"), std::string::npos);
}

TEST_F(HeartbeatLoopTest, VersionIsReportedEverySecondUntilTheFirstSuccess) {
  int calls = 0;
  std::vector<int64_t> sleeps;
  AddVersionReport(
      config_,
      [&](const std::string& ip, const std::string& version) -> Status {
        EXPECT_EQ(ip, "10.9.8.7");
        EXPECT_EQ(version, "2.4.2");
        sleeps.push_back(static_cast<int64_t>(clock_.Sleeps().size()));
        return ++calls < 4 ? Status(Error{"unreachable"}) : Status();
      },
      clock_, timers_, InPlace);
  // The fourth report succeeds and ends the job, so `calls` stays at 4; the limit of 10 only stops
  // the loop if the job fails to end.
  DriveUntil([&] { return calls > 10; });  // ends with the timer's last job
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(clock_.Sleeps().back(), std::chrono::seconds(1));
}

TEST_F(HeartbeatLoopTest, SlowVersionReportSkipsTheTicksItMissed) {
  int calls = 0;
  std::vector<std::chrono::steady_clock::time_point> at;
  AddVersionReport(
      config_,
      [&](const std::string&, const std::string&) -> Status {
        at.push_back(clock_.Monotonic());
        clock_.Advance(std::chrono::milliseconds(2500));  // the call itself takes 2.5 s
        return ++calls < 3 ? Status(Error{"timeout"}) : Status();
      },
      clock_, timers_, InPlace);
  // Never done by itself: the loop ends when the third report succeeds and the timer has no job
  // left.
  DriveUntil([] { return false; });
  ASSERT_EQ(at.size(), 3u);
  // Ticks at 1 s, then 4 s (2, 3 missed), then 7 s: the phase is kept.
  EXPECT_EQ(at[0].time_since_epoch(), std::chrono::seconds(1));
  // A pause of one second counted from the end of each call would give 4.5 s here and 8 s for the
  // third call.
  EXPECT_EQ(at[1].time_since_epoch(), std::chrono::seconds(4));
  EXPECT_EQ(at[2].time_since_epoch(), std::chrono::seconds(7));
}

}  // namespace
}  // namespace agent::cron
