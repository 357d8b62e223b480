// Every metric a collector of the registry sends is named by a constant: a
// catalogue entry (define/metrics.h) or one of define/names.h.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "metrics/gauges.h"
#include "proto/orvane3.pb.h"
#include "support/named_metrics.h"
#include "support/registry_run.h"

namespace agent::funcs {
namespace {

TEST(MetricNames, EveryCollectorOfTheRegistrySendsOnlyNamedMetrics) {
  const std::set<std::string> named = testing::NamedMetrics();
  metrics::Gauges gauges;
  auto runs = testing::RunRegistryOnFixtureHost(gauges);
  ASSERT_TRUE(runs.ok()) << runs.error().message;
  for (const testing::CollectorRun& run : runs.value()) {
    SCOPED_TRACE(run.collector);
    ASSERT_TRUE(run.values.has_value());
    EXPECT_FALSE(run.values->empty());
    for (const MetricValuePtr& value : *run.values) {
      EXPECT_EQ(named.count(value->metric()), 1u) << value->metric();
    }
  }
  EXPECT_EQ(runs.value().size(), 18u);
}

}  // namespace
}  // namespace agent::funcs
