#include "cron/collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/duration.h"
#include "common/timer_service.h"
#include "common/worker_pool.h"
#include "config/config.h"
#include "proto/orvane3.pb.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeClock;

MetricValuePtr Value(const std::string& metric) {
  auto v = std::make_shared<MetricValue>();
  v->set_metric(metric);
  v->set_metrictype("gauge");
  return v;
}

void SetConfig(config::Source& source, const std::string& ip, bool transferEnabled = true) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->ip = ip;
  cfg->transfer = config::TransferSection{};
  cfg->transfer->enabled = transferEnabled;
  source.Set(cfg);
}

// A loop environment on a fake clock that records what is queued and stops
// after a given number of cycles.
struct Harness {
  config::Source config;
  metrics::Stats stats;
  FakeClock clock;
  TimerService timers{clock, nanoseconds(0)};
  std::vector<MetricValuePtr> queued;
  std::vector<nanoseconds> cycleStarts;  // monotonic, relative to the clock's start
  int cycles = 0;
  int maxCycles = 1;
  int64_t offset = 0;
  std::vector<int64_t> randArgs;

  CollectEnv Env() {
    CollectEnv env;
    env.clock = &clock;
    env.config = &config;
    env.stats = &stats;
    env.randInt = [this](int64_t n) {
      randArgs.push_back(n);
      return offset;
    };
    env.put = [this](std::vector<MetricValuePtr> values) {
      for (MetricValuePtr& v : values) queued.push_back(std::move(v));
    };
    env.stopped = [this] { return cycles >= maxCycles; };
    env.timers = &timers;
    // In place: the cycle runs inside the timer's wake-up, on the test's thread.
    env.run = [](std::function<void()> job) { job(); };
    return env;
  }

  // Schedules the group and steps the timer on the fake clock until the
  // group ends; the wake-up numbered `jumpAt` (from 0) comes `jump` late, as
  // one does when the process is stopped and continued.
  void Run(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env,
           size_t jumpAt = static_cast<size_t>(-1), nanoseconds jump = nanoseconds(0)) {
    ScheduleGroup(sec, fns, env);
    for (size_t wake = 0;; ++wake) {
      const std::optional<TimerService::TimePoint> next = timers.RunDue();
      if (!next) return;
      clock.Sleep(*next - clock.Monotonic());
      if (wake == jumpAt) clock.Advance(jump);
    }
  }

  // A collector that records its cycle, works for `work` and returns `values`.
  funcs::Collector Recorder(nanoseconds work, std::vector<std::string> values) {
    return funcs::Collector{"funcs.Recorder", [this, work, values] {
                              cycleStarts.push_back(clock.Elapsed());
                              ++cycles;
                              clock.Advance(work);
                              std::vector<MetricValuePtr> out;
                              for (const auto& m : values) out.push_back(Value(m));
                              return funcs::CollectResult(out);
                            }};
  }
};

TEST(CollectTest, StartsAfterARandomOffsetAndKeepsThePhase) {
  Harness h;
  h.offset = 7;
  h.maxCycles = 4;
  h.Run(60, {h.Recorder(seconds(2), {"m"})}, h.Env());
  ASSERT_EQ(h.randArgs, std::vector<int64_t>{60});
  // The first tick one period after the offset; cycles of 2 s do not shift the phase.
  EXPECT_EQ(h.cycleStarts, (std::vector<nanoseconds>{seconds(67), seconds(127), seconds(187), seconds(247)}));
}

TEST(CollectTest, AnOverrunIsFollowedByOneCycleAtOnceAndMissedTicksAreDropped) {
  Harness h;
  h.maxCycles = 4;
  int call = 0;
  funcs::Collector slowOnce{"funcs.Slow", [&] {
                              h.cycleStarts.push_back(h.clock.Elapsed());
                              ++h.cycles;
                              // The first cycle runs 150 s: the ticks at 120 s and 180 s fall due meanwhile.
                              if (call++ == 0) h.clock.Advance(seconds(150));
                              return funcs::CollectResult(std::vector<MetricValuePtr>{});
                            }};
  h.Run(60, {slowOnce}, h.Env());
  EXPECT_EQ(h.cycleStarts, (std::vector<nanoseconds>{seconds(60), seconds(210), seconds(240), seconds(300)}));
}

TEST(CollectTest, ALateWakeUpNeverStampsTwoCyclesWithTheSameSecond) {
  struct Case {
    const char* name;
    milliseconds wallFraction;  // of the wall second at which the clock starts
    nanoseconds jump;           // added to the pause before the second tick
    std::vector<nanoseconds> starts;
  };
  const Case cases[] = {
      // Woken at 32 s: the tick of 30 s is served then, the one of 20 s missed.
      {"stopped for 12 s", milliseconds(0), seconds(12), {seconds(10), seconds(32), seconds(40), seconds(50)}},
      // Woken at 29.9 s, in the wall second of the tick of 30 s: that tick is dropped.
      {"late inside the second of the next tick",
       milliseconds(500),
       milliseconds(9900),
       {seconds(10), milliseconds(29900), seconds(40), seconds(50)}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.clock.SetWall(h.clock.Now() + c.wallFraction);
    h.maxCycles = static_cast<int>(c.starts.size());
    // Wake-up 0 finds nothing due, 1 serves the first tick.
    h.Run(10, {h.Recorder(milliseconds(50), {"m"})}, h.Env(), 1, c.jump);

    EXPECT_EQ(h.cycleStarts, c.starts) << c.name;
    std::vector<int64_t> stamps;
    for (const auto& v : h.queued) stamps.push_back(v->timestamp());
    EXPECT_TRUE(std::adjacent_find(stamps.begin(), stamps.end(), std::greater_equal<>()) == stamps.end())
        << c.name << ": stamps not strictly rising";
  }
}

TEST(CollectTest, CyclesLongerThanThePeriodRunBackToBackNeverTogether) {
  Harness h;
  h.maxCycles = 5;
  h.Run(10, {h.Recorder(seconds(25), {"m"})}, h.Env());
  // Each cycle starts exactly where the one before ended.
  EXPECT_EQ(h.cycleStarts,
            (std::vector<nanoseconds>{seconds(10), seconds(35), seconds(60), seconds(85), seconds(110)}));
  EXPECT_EQ(h.queued.size(), 5u);
}

TEST(CollectTest, NonPositiveIntervalSkipsTheGroupWithoutSpinning) {
  for (int64_t sec : {0, -5}) {
    Harness h;
    h.maxCycles = 1000;
    testing::LogReader log;
    h.Run(sec, {h.Recorder(seconds(0), {"m"})}, h.Env());
    EXPECT_EQ(h.cycles, 0);
    EXPECT_TRUE(h.randArgs.empty());
    EXPECT_FALSE(h.timers.RunDue().has_value());  // nothing was put on the timer
    EXPECT_EQ(log.Count("is not positive, group not started, func names: funcs.Recorder"), 1) << log.Text();
  }
}

// Seconds beyond the nanosecond clock's range once overflowed into a zero
// period (and a division by zero); such a group now runs once a century.
TEST(CollectTest, AnIntervalBeyondTheClockRunsOnceACentury) {
  Harness h;
  h.Run(36028797018963968, {h.Recorder(seconds(0), {"m"})}, h.Env());
  EXPECT_EQ(h.randArgs, std::vector<int64_t>{kMaxConfiguredSeconds.count()});
  EXPECT_EQ(h.cycleStarts, std::vector<nanoseconds>{kMaxConfiguredSeconds});
}

TEST(CollectTest, ValuesAreStampedWithIpTickTimeAndPeriodInOrder) {
  Harness h;
  SetConfig(h.config, "10.1.2.3");
  const auto tick = h.clock.Now();
  std::vector<funcs::Collector> fns = {h.Recorder(seconds(3), {"a", "b"}), h.Recorder(seconds(4), {"c"})};
  RunCycle(30, fns, h.Env());
  ASSERT_EQ(h.queued.size(), 3u);
  const int64_t tickSeconds = std::chrono::duration_cast<seconds>(tick.time_since_epoch()).count();
  const char* names[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h.queued[i]->metric(), names[i]);
    EXPECT_EQ(h.queued[i]->endpoint(), "10.1.2.3");
    EXPECT_EQ(h.queued[i]->timestamp(), tickSeconds);  // the tick, not when each collector ended
    EXPECT_EQ(h.queued[i]->frequency(), 30);
    EXPECT_EQ(h.queued[i]->metrictype(), "gauge");
  }
}

TEST(CollectTest, StatisticsOfACycle) {
  Harness h;
  SetConfig(h.config, "10.1.2.3");
  CollectEnv env = h.Env();
  // Queueing takes time too: LastUploadTime is taken after the last put.
  env.put = [&](std::vector<MetricValuePtr> values) {
    h.clock.Advance(seconds(2));
    for (MetricValuePtr& v : values) h.queued.push_back(std::move(v));
  };
  RunCycle(60, {h.Recorder(milliseconds(1234) + std::chrono::microseconds(900), {"a", "b"})}, env);
  EXPECT_EQ(h.stats.BuiltInProcesNum, 2);
  EXPECT_EQ(h.stats.BuiltInCurrentLatency, 1234);  // truncated, and without the queueing time
  EXPECT_EQ(h.stats.BuiltInMaxLatency, 1234);
  EXPECT_EQ(h.stats.LastUploadTime, std::chrono::duration_cast<seconds>(h.clock.Now().time_since_epoch()).count());

  // An empty cycle: latency updated, the maximum kept, nothing queued, no upload time.
  const int64_t uploaded = h.stats.LastUploadTime;
  h.clock.Advance(seconds(100));
  testing::LogReader log;
  RunCycle(60, {h.Recorder(milliseconds(5), {}), h.Recorder(milliseconds(5), {})}, env);
  EXPECT_EQ(h.stats.BuiltInProcesNum, 2);
  EXPECT_EQ(h.stats.BuiltInCurrentLatency, 10);
  EXPECT_EQ(h.stats.BuiltInMaxLatency, 1234);
  EXPECT_EQ(h.stats.LastUploadTime, uploaded);
  EXPECT_EQ(h.queued.size(), 2u);
  EXPECT_EQ(log.Count("[INFO][cron][collect] items length is 0, func name: funcs.Recorder"), 2) << log.Text();
}

TEST(CollectTest, FailedCollectorsAreLoggedAndTheOthersStillRun) {
  Harness h;
  SetConfig(h.config, "10.1.2.3");
  testing::LogReader log;
  std::vector<funcs::Collector> fns = {
      {"funcs.Nil", [] { return funcs::CollectResult{}; }},
      {"funcs.Throws", []() -> funcs::CollectResult { throw std::runtime_error("bad read"); }},
      {"funcs.WithNull",
       [] {
         return funcs::CollectResult(std::vector<MetricValuePtr>{nullptr, Value("x")});
       }},
      h.Recorder(seconds(0), {"y"}),
  };
  RunCycle(60, fns, h.Env());
  ASSERT_EQ(h.queued.size(), 2u);
  EXPECT_EQ(h.queued[0]->metric(), "x");
  EXPECT_EQ(h.queued[1]->metric(), "y");
  EXPECT_EQ(h.stats.BuiltInProcesNum, 2);
  EXPECT_TRUE(log.Contains("[ERROR][cron][collect] items is nil, func name: funcs.Nil\n")) << log.Text();
  EXPECT_TRUE(log.Contains("[ERROR][cron][collect] func funcs.Throws failed: bad read")) << log.Text();
  EXPECT_TRUE(log.Contains("[ERROR][cron][collect] items is nil, func name: funcs.Throws\n")) << log.Text();
}

TEST(CollectTest, MaximumLatencyIsAnAtomicMaximumAcrossGroups) {
  metrics::Stats stats;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &stats] {
      FakeClock clock;
      CollectEnv env;
      env.clock = &clock;
      env.stats = &stats;
      env.put = [](std::vector<MetricValuePtr>) {};
      for (int i = 0; i < 200; ++i) {
        const int ms = (i * kThreads + t) % 997;
        RunCycle(60,
                 {{"funcs.Work",
                   [&clock, ms] {
                     clock.Advance(milliseconds(ms));
                     return funcs::CollectResult(std::vector<MetricValuePtr>{});
                   }}},
                 env);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.BuiltInMaxLatency, 799);  // the largest of (i * 4 + t) % 997 over the runs
}

TEST(CollectTest, DisabledTransferStartsNoGroup) {
  Harness h;
  SetConfig(h.config, "10.1.2.3", /*transferEnabled=*/false);
  testing::LogReader log;
  Collect({funcs::FuncsAndInterval{{h.Recorder(seconds(0), {"m"})}, 1}}, h.Env());
  EXPECT_TRUE(h.clock.Sleeps().empty());
  EXPECT_FALSE(h.timers.RunDue().has_value());
  EXPECT_TRUE(h.randArgs.empty());
  EXPECT_TRUE(log.Contains("[WARN][cron][Collect] transfer is disable\n")) << log.Text();
}

// Groups on a real worker pool, their ticks stepped on a fake clock: what
// one group's collectors do (here: never return) has no bearing on another's.
class PooledGroupsTest : public ::testing::Test {
 protected:
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> cycles;  // guarded by mu
    bool release = false;               // guarded by mu
  };

  PooledGroupsTest() {
    SetConfig(config_, "10.1.2.3");
    env_.clock = &clock_;
    env_.config = &config_;
    env_.stats = &stats_;
    env_.randInt = [](int64_t) { return int64_t{0}; };
    env_.put = [](std::vector<MetricValuePtr>) {};
    env_.timers = &timers_;
    env_.run = [this](std::function<void()> job) { pool_.Run(std::move(job)); };
  }
  ~PooledGroupsTest() override { Release(); }

  // A group of period 5 whose collector counts its cycles and, when `hangs`,
  // waits until Release().
  funcs::FuncsAndInterval Group(const std::string& name, bool hangs) {
    return funcs::FuncsAndInterval{{{"funcs." + name,
                                     [this, name, hangs] {
                                       std::unique_lock<std::mutex> lock(seen_.mu);
                                       ++seen_.cycles[name];
                                       seen_.cv.notify_all();
                                       if (hangs) seen_.cv.wait(lock, [this] { return seen_.release; });
                                       return funcs::CollectResult(std::vector<MetricValuePtr>{Value(name)});
                                     }}},
                                   5};
  }
  // Moves the clock on to the timer's next due time and runs what is due.
  void Step() {
    const std::optional<TimerService::TimePoint> next = timers_.RunDue();
    ASSERT_TRUE(next.has_value());
    clock_.Advance(*next - clock_.Monotonic());
    (void)timers_.RunDue();
  }
  // Whether `name` reaches `count` cycles (the pool runs them on its own workers).
  bool CyclesReach(const std::string& name, int count) {
    std::unique_lock<std::mutex> lock(seen_.mu);
    return seen_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.cycles[name] >= count; });
  }
  int Cycles(const std::string& name) {
    std::lock_guard<std::mutex> lock(seen_.mu);
    return seen_.cycles[name];
  }
  void Release() {
    std::lock_guard<std::mutex> lock(seen_.mu);
    seen_.release = true;
    seen_.cv.notify_all();
  }

  Seen seen_;
  FakeClock clock_;
  config::Source config_;
  metrics::Stats stats_;
  TimerService timers_{clock_, nanoseconds(0)};
  // Destroyed first: its workers end before what their cycles touch.
  WorkerPool pool_{2, std::chrono::hours(1)};
  CollectEnv env_;
};

TEST_F(PooledGroupsTest, AHungCollectorStopsItsOwnGroupAndNoOther) {
  Collect({Group("hung", true), Group("fine", false)}, env_);
  EXPECT_EQ(clock_.Sleeps().front(), seconds(1));  // the start-up pause before the groups begin
  Step();                                          // the first tick of both
  ASSERT_TRUE(CyclesReach("hung", 1));
  for (int cycle = 1; cycle <= 4; ++cycle) {
    // Every tick serves "fine" again while "hung" still holds its worker.
    ASSERT_TRUE(CyclesReach("fine", cycle));
    Step();
  }
  EXPECT_EQ(Cycles("hung"), 1);
  Release();
  // The one waiting tick starts its next cycle as soon as the hung one returns.
  ASSERT_TRUE(CyclesReach("hung", 2));
}

TEST_F(PooledGroupsTest, EveryGroupGetsItsCyclesWhileOthersRun) {
  // Five groups, all due at the same tick, each holding its worker until released:
  // the pool grows to one worker per running cycle instead of queueing them.
  std::vector<funcs::FuncsAndInterval> groups;
  for (int g = 0; g < 5; ++g) groups.push_back(Group("g" + std::to_string(g), true));
  Collect(groups, env_);
  Step();
  for (int g = 0; g < 5; ++g) ASSERT_TRUE(CyclesReach("g" + std::to_string(g), 1)) << g;
  EXPECT_EQ(pool_.Workers(), 5u);
}

}  // namespace
}  // namespace agent::cron
