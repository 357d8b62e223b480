#include "define/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "define/metrics.h"

namespace agent::define {
namespace {

// A copied line that kept its old name would send two metrics under one name.
TEST(CollectorNamesTest, UniqueAndNoneACatalogueName) {
  std::set<std::string> catalogue = {ProcTotalCount.Name, ProcCountUsedPercent.Name};
  for (const auto& [category, entries] : MetricOverview()) {
    for (const Metric& m : entries) catalogue.insert(m.Name);
  }
  std::set<std::string> names;
  for (const char* name : CollectorNames) {
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(catalogue.count(name), 0u) << name;
    EXPECT_EQ(std::string(name).rfind("sys.host.", 0), 0u) << name;
  }
  EXPECT_EQ(names.size(), 40u);
}

}  // namespace
}  // namespace agent::define
