// Each collector group's latest cycle (stamp, value count, duration), kept by
// the name of its first collector for the exposition and the status page.

#include <gtest/gtest.h>

#include "config/config.h"
#include "cron/collect.h"
#include "proto/orvane3.pb.h"
#include "support/fake_clock.h"

namespace agent::cron {
namespace {

using std::chrono::milliseconds;

// A collector that takes `takes` of the clock and returns `count` values.
funcs::Collector working(const std::string& name, agent::testing::FakeClock& clock, milliseconds takes, int count = 0) {
  return {name, [&clock, takes, count]() -> funcs::CollectResult {
            clock.Advance(takes);
            std::vector<MetricValuePtr> values;
            for (int i = 0; i < count; ++i) values.push_back(std::make_shared<MetricValue>());
            return values;
          }};
}

TEST(GroupLatency, EachGroupKeepsItsLatestCycleUnderItsFirstCollectorsName) {
  config::Source config;
  metrics::Stats stats;
  agent::testing::FakeClock clock;
  clock.SetWallSeconds(1'800'000'000);
  CollectEnv env;
  env.clock = &clock;
  env.config = &config;
  env.stats = &stats;
  env.put = [](std::vector<MetricValuePtr>) {};

  RunCycle(10,
           {working("funcs.CpuMetrics", clock, milliseconds(30), 4), working("funcs.Other", clock, milliseconds(5), 1)},
           env);
  clock.SetWallSeconds(1'800'000'002);
  RunCycle(60, {working("funcs.DiskIOMetrics", clock, milliseconds(7))}, env);
  clock.SetWallSeconds(1'800'000'010);
  RunCycle(10, {working("funcs.CpuMetrics", clock, milliseconds(12), 3)}, env);
  RunCycle(10, {}, env);

  using metrics::GroupCycle;
  EXPECT_EQ(stats.GroupLatency.Snapshot(),
            (std::map<std::string, GroupCycle>{
                {"funcs.CpuMetrics", GroupCycle{.lastCycle = 1'800'000'010, .values = 3, .latencyMs = 12}},
                {"funcs.DiskIOMetrics", GroupCycle{.lastCycle = 1'800'000'002, .values = 0, .latencyMs = 7}}}));
}

}  // namespace
}  // namespace agent::cron
