// Every metric a collector of the registry sends is named by a constant: a
// catalogue entry (define/metrics.h) or one of define/names.h.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/config.h"
#include "define/metrics.h"
#include "define/names.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/kernel_log.h"
#include "funcs/mappers.h"
#include "funcs/monitored_lists.h"
#include "funcs/net.h"
#include "funcs/process_monitor.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/orvane3.pb.h"
#include "support/fake_clock.h"
#include "support/fixture_host.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;

std::set<std::string> namedMetrics() {
  std::set<std::string> names(define::CollectorNames.begin(), define::CollectorNames.end());
  for (const auto& [category, entries] : define::MetricOverview()) {
    for (const define::Metric& entry : entries) names.insert(entry.Name);
  }
  names.insert(define::ProcTotalCount.Name);
  names.insert(define::ProcCountUsedPercent.Name);
  return names;
}

TEST(MetricNames, EveryCollectorOfTheRegistrySendsOnlyNamedMetrics) {
  const std::set<std::string> named = namedMetrics();
  const sys::HostPaths host = FixtureHost("host-typical");
  metrics::Gauges gauges;
  CpuHistory cpu;
  ASSERT_TRUE(UpdateCpuStat(cpu, FixtureHost("proc-stat-basic/s0")).ok());
  ASSERT_TRUE(UpdateCpuStat(cpu, host).ok());
  config::GlobalConfig cfg;
  cfg.collector.emplace().diskstats.emplace().deviceName = config::BlackWhiteList{{"."}, {}};
  // The root filesystem of the fixture tree, statted for real.
  cfg.collector->filesys.emplace().mountPoint = config::BlackWhiteList{{"^/$"}, {}};
  const config::Source config(cfg);
  DiskHistory disk;
  NetHistory net;
  testing::FakeClock clock;
  sys::KernelRelease release;
  release.Set("5.10.0-28-amd64");
  ASSERT_TRUE(UpdateDiskStats(disk, host, release, clock).ok());
  ASSERT_TRUE(UpdateIfStats(net, host, config, clock).ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(UpdateDiskStats(disk, host, release, clock).ok());
  clock.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(UpdateIfStats(net, host, config, clock).ok());
  sys::StatfsGuard statfs(sys::StatFs);
  DfCollector df(statfs);
  // Two processes, one port and one keyword, so that the process monitor,
  // PortMetrics and KernelLog have values.
  MonitoredListsSource monitored;
  monitored.Set({.MonitorProcesses = {{"init", 1}, {"absent", 2}}, .Ports = {1}});
  ProcessMonitor process(clock);
  ProcessCpuTable processCpu;
  config::KlogConfCache klog;
  klog.SetItems({{.Id = 0, .Name = "Out of memory", .Content = "", .ShortName = "OOM"}});
  KernelLogAlarm alarm;
  metrics::Stats stats;

  size_t collectors = 0;
  for (const GroupSpec& group : GroupTable({.paths = &host,
                                .gauges = &gauges,
                                .cpu = &cpu,
                                .config = &config,
                                .disk = &disk,
                                .net = &net,
                                .df = &df,
                                .monitored = &monitored,
                                .klogAlarm = &alarm,
                                .klog = &klog,
                                .stats = &stats,
                                .process = &process,
                                .processCpu = &processCpu})) {
    for (const Collector& collector : group.collectors) {
      SCOPED_TRACE(collector.name);
      ++collectors;
      CollectResult values = collector.fn();
      ASSERT_TRUE(values.has_value());
      EXPECT_FALSE(values->empty());
      for (const MetricValuePtr& value : *values) {
        EXPECT_EQ(named.count(value->metric()), 1u) << value->metric();
      }
    }
  }
  EXPECT_EQ(collectors, 18u);
}

}  // namespace
}  // namespace agent::funcs
