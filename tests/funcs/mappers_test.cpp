/*
 * Checks how collectors are put into groups and how each group gets its interval from the
 * configuration. GroupTable binds the collectors to an environment and gives each group an
 * interval key; GroupInterval turns that key into seconds; BuildGroups joins the two and drops
 * empty groups, and BuildMappers gives the finished list. Most tests compare names and intervals
 * without running a collector. The last one runs the memory collector to show that it uses the
 * environment it was given.
 */
#include "funcs/mappers.h"

#include "sys/port_sockets.h"
#include "sys/process_table.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "funcs/process_monitor.h"
#include "metrics/gauges.h"
#include "support/fixture_host.h"
#include "sys/process_table.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;

// The transfer interval lives in its own optional section, so it has to be created before it is
// set. The other intervals come as one section, where fields a test leaves out are zero.
config::GlobalConfig Config(int64_t transferInterval, config::IntervalSection in) {
  config::GlobalConfig cfg;
  cfg.transfer = config::TransferSection{};
  cfg.transfer->interval = transferInterval;
  cfg.interval = in;
  return cfg;
}

// What the collectors of one test read and write.
struct Env {
  // Declaration order matters: the process table and socket reader take the paths, and the df
  // collector takes the guard, so those come first.
  sys::HostPaths paths = FixtureHost("proc-mem-typical");
  metrics::Gauges gauges;
  CpuHistory cpu;
  config::Source config;
  DiskHistory disk;
  NetHistory net;
  sys::StatfsGuard statfs{sys::StatFs};
  DfCollector df{statfs};
  MonitoredListsSource monitored;
  ProcessMonitor process{SystemClock()};
  ProcessCpuTable processCpu;
  sys::ProcessTable processTable{paths, SystemClock(), std::chrono::seconds(1)};
  sys::SocketTableReader sockets{paths, SystemClock(), std::chrono::seconds(1)};
  // Filled by position, so the entries must follow the field order of CollectorEnv. It points into
  // this very object: a copied or moved Env would still refer to the members of the old one.
  CollectorEnv env{&paths,   &gauges,     &cpu,          &config,  &disk,   &net,    &df,     &monitored,
                   nullptr,  nullptr,     nullptr,       &process, &processCpu, &processTable, &sockets};
};

// The environment is needed just to build the table. No collector runs, and the numbers returned
// do not depend on it after it is gone.
std::vector<int64_t> Intervals(const config::GlobalConfig& cfg) {
  Env e;
  std::vector<int64_t> out;
  for (const GroupSpec& g : GroupTable(e.env)) out.push_back(GroupInterval(cfg, g.interval));
  return out;
}

TEST(MappersTest, FifteenGroupsWithTheirIntervalsInOrder) {
  // cpu, net, mem, load, diskio, agent
  auto cfg = Config(30, {.cpu = 5, .net = 6, .mem = 7, .load = 8, .diskio = 9, .agent = 11});
  // Each key has a value of its own, so two groups with swapped keys would show up. The nine
  // groups at 30 follow the transfer interval.
  EXPECT_EQ(Intervals(cfg), (std::vector<int64_t>{30, 9, 30, 8, 7, 5, 6, 30, 11, 30, 30, 30, 30, 30, 30}));
}

TEST(MappersTest, IntervalsBelowOneMeanSixtyButTransferIntervalIsTakenAsItIs) {
  auto cfg = Config(30, {.cpu = 0, .net = -1, .mem = 0, .load = 0, .diskio = 0, .agent = -5});
  // Zero and negative values both turn into 60 for the six groups with their own setting. The
  // transfer interval has no such floor, as the -5 and the 0 below show.
  EXPECT_EQ(Intervals(cfg), (std::vector<int64_t>{30, 60, 30, 60, 60, 60, 60, 30, 60, 30, 30, 30, 30, 30, 30}));

  auto negative = Config(-5, {.cpu = 1});
  EXPECT_EQ(GroupInterval(negative, IntervalKey::kTransfer), -5);
  EXPECT_EQ(GroupInterval(negative, IntervalKey::kCpu), 1);

  // Absent sections read as zeros.
  EXPECT_EQ(GroupInterval(config::GlobalConfig{}, IntervalKey::kMem), 60);
  EXPECT_EQ(GroupInterval(config::GlobalConfig{}, IntervalKey::kTransfer), 0);
}

TEST(MappersTest, BuildGroupsKeepsTableOrderAndLeavesOutEmptyGroups) {
  auto collector = [](std::string name) { return Collector{std::move(name), [] { return CollectResult{}; }}; };
  std::vector<GroupSpec> table = {
      {IntervalKey::kTransfer, {collector("a"), collector("b")}},
      {IntervalKey::kCpu, {}},
      {IntervalKey::kNet, {collector("c")}},
  };
  // The kCpu group has no collectors and is dropped, so the kNet group moves up to index 1. Its
  // interval of 0 becomes 60, while the transfer groups get 45.
  auto groups = BuildGroups(Config(45, {.net = 0}), table);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Interval, 45);
  ASSERT_EQ(groups[0].Fs.size(), 2u);
  EXPECT_EQ(groups[0].Fs[0].name, "a");
  EXPECT_EQ(groups[0].Fs[1].name, "b");
  EXPECT_EQ(groups[1].Interval, 60);
  EXPECT_EQ(groups[1].Fs[0].name, "c");
}

TEST(MappersTest, BuildMappersGivesTheCollectorsWithTheConfiguredIntervals) {
  Env e;
  // The net, diskio and agent intervals are left at zero, which is why their groups appear with 60
  // below.
  auto groups = BuildMappers(Config(30, {.cpu = 5, .mem = 7, .load = 8}), e.env);
  std::vector<std::pair<std::vector<std::string>, int64_t>> got;
  for (const auto& g : groups) {
    std::vector<std::string> names;
    for (const auto& c : g.Fs) names.push_back(c.name);
    got.emplace_back(names, g.Interval);
  }
  // Order counts here, both of the groups and of the names within a group. A collector that is
  // added, renamed or moved needs the same change in this list.
  EXPECT_EQ(got, (std::vector<std::pair<std::vector<std::string>, int64_t>>{
                     {{"funcs.PortMetrics", "funcs.ProcessMetricsSafe", "funcs.ProcessStatus"}, 30},
                     {{"funcs.IOStatsMetrics"}, 60},
                     {{"funcs.Top", "funcs.SocketStatSummaryMetrics"}, 30},
                     {{"funcs.LoadAvgMetrics"}, 8},
                     {{"funcs.MemMetrics"}, 7},
                     {{"funcs.CpuMetrics"}, 5},
                     {{"funcs.NetMetrics"}, 60},
                     {{"funcs.DfMetrics"}, 30},
                     {{"funcs.AgentMetrics"}, 60},
                     {{"funcs.ProcessPercent"}, 30},
                     {{"funcs.AgentAddrResolution"}, 30},
                     {{"funcs.AgentRetry"}, 30},
                     {{"funcs.FilledDataMetrics"}, 30},
                     {{"funcs.KernelLog"}, 30},
                     {{"funcs.OpenFileNum"}, 30},
                 }));
}

// The collectors read the paths and set the gauges they were built with.
TEST(MappersTest, CollectorsAreBoundToTheirEnvironment) {
  Env e;
  for (const auto& group : BuildMappers(Config(30, {}), e.env)) {
    for (const auto& collector : group.Fs) {
      // The other collectors are not run. If this one were missing, the loop would pass without a
      // check, and the gauge text below would have to reveal it.
      if (collector.name == "funcs.MemMetrics") {
        ASSERT_TRUE(collector.fn().has_value());
      }
    }
  }
  std::string text = prometheus::TextSerializer().Serialize(e.gauges.Registry().Collect());
  // The figure comes from the proc-mem-typical fixture, so finding it shows that both the paths
  // and the gauges of this environment were used.
  EXPECT_NE(text.find("sys_host_memory_used 2000000\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace agent::funcs
