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
#include "funcs/mappers.h"
#include "metrics/gauges.h"
#include "proto/orvane3.pb.h"
#include "sys/fixture_host.h"

namespace agent::funcs {
namespace {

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
  // The root filesystem of the fixture tree, statted for real.
  config::GlobalConfig cfg;
  cfg.collector.emplace().filesys.emplace().mountPoint = config::BlackWhiteList{{"^/$"}, {}};
  const config::Source source(cfg);
  sys::StatfsGuard statfs(sys::StatFs);
  DfCollector df(statfs);

  size_t collectors = 0;
  for (const GroupSpec& group : GroupTable({&host, &gauges, &cpu, &source, &df})) {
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
  EXPECT_EQ(collectors, 6u);
}

}  // namespace
}  // namespace agent::funcs
