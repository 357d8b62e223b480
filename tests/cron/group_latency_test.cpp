// Each collector group's latest cycle duration, kept by the name of its first
// collector for the exposition of the agent's statistics.

#include <gtest/gtest.h>

#include "config/config.h"
#include "cron/collect.h"
#include "support/fake_clock.h"

namespace agent::cron {
namespace {

using std::chrono::milliseconds;

funcs::Collector working(const std::string& name, agent::testing::FakeClock& clock, milliseconds takes) {
  return {name, [&clock, takes]() -> funcs::CollectResult {
            clock.Advance(takes);
            return std::vector<MetricValuePtr>{};
          }};
}

TEST(GroupLatency, EachGroupKeepsItsLatestCycleUnderItsFirstCollectorsName) {
  config::Source config;
  metrics::Stats stats;
  agent::testing::FakeClock clock;
  CollectEnv env;
  env.clock = &clock;
  env.config = &config;
  env.stats = &stats;
  env.put = [](MetricValuePtr) {};

  RunCycle(10, {working("funcs.CpuMetrics", clock, milliseconds(30)), working("funcs.Other", clock, milliseconds(5))},
           env);
  RunCycle(60, {working("funcs.DiskIOMetrics", clock, milliseconds(7))}, env);
  RunCycle(10, {working("funcs.CpuMetrics", clock, milliseconds(12))}, env);
  RunCycle(10, {}, env);

  EXPECT_EQ(stats.GroupLatency.Snapshot(),
            (std::map<std::string, int64_t>{{"funcs.CpuMetrics", 12}, {"funcs.DiskIOMetrics", 7}}));
}

}  // namespace
}  // namespace agent::cron
