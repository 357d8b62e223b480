/*
 * Runs the memory collector on fixture proc trees and finally on the real machine, and checks both
 * of its outputs: the list of values it returns and the gauges it sets on a Prometheus registry. A
 * typical, a swapless and several odd trees pin down the arithmetic and the order of the rows. A
 * root that doesn't exist shows the failure path, where the result is empty, no memory gauge
 * appears and an error line is logged. The gauge tests read the registry as exposition text, so
 * they see names and help lines as well as numbers.
 */
#include "funcs/mem.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "funcs/metric_rows.h"
#include "metrics/gauges.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

// Serializes the whole registry, so a search in the text shows that a name is absent as well as
// that it carries a given value.
std::string exposition(metrics::Gauges& gauges) {
  return prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
}

TEST(MemMetrics, RegistersItsGaugesOnFirstSuccessOnly) {
  metrics::Gauges gauges;
  ASSERT_EQ(exposition(gauges).find("sys_host_memory"), std::string::npos);

  // The failing run comes first on the same Gauges object: if the collector registered its gauges
  // before it had read the file, the names would already show up here.
  EXPECT_FALSE(MemMetrics(FixtureHost("no-such-root"), gauges).has_value());
  EXPECT_EQ(exposition(gauges).find("sys_host_memory"), std::string::npos);

  ASSERT_TRUE(MemMetrics(FixtureHost("proc-mem-typical"), gauges).has_value());
  std::string text = exposition(gauges);
  EXPECT_NE(text.find("# HELP sys_host_memory_used node memory used\n"), std::string::npos);
  // The blank after the name keeps this from matching the percent gauge, and the closing newline
  // keeps 2000000 from matching a longer number that begins the same way.
  EXPECT_NE(text.find("sys_host_memory_used 2000000\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP sys_host_memory_free node memory free\n"), std::string::npos);
  EXPECT_NE(text.find("sys_host_memory_free 1000000\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP sys_host_memory_used_percent node memory used percent\n"), std::string::npos);
  // 2000000 used of 3000000 in total is 66.66..., which shows up on the page rounded to one
  // decimal.
  EXPECT_NE(text.find("sys_host_memory_used_percent 66.7\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP sys_host_memory_free_percent node memory free percent\n"), std::string::npos);
  EXPECT_NE(text.find("sys_host_memory_free_percent 33.3\n"), std::string::npos);

  // A later reading updates the same gauges.
  ASSERT_TRUE(MemMetrics(FixtureHost("proc-mem-no-available"), gauges).has_value());
  // The value has to be set, not added: an addition to the first run's 2000000 would read 2000700.
  EXPECT_NE(exposition(gauges).find("sys_host_memory_used 700\n"), std::string::npos);
}

// Whole row vectors are compared, so the order counts too: used comes before free among the
// amounts, but free before used among the percentages. With a swap total of zero both swap
// percentages are 0 instead of the result of a division by zero. In the huge case free exceeds the
// total, so used stops at 0 while the free percentage is not capped at 100.
TEST(MemMetrics, ReportsUseAndSwapInOrder) {
  struct Case {
    const char* root;
    std::vector<Row> rows;
  } cases[] = {
      // Free memory is MemAvailable, one third of the total.
      {"proc-mem-typical",
       {{"sys.host.memory.used", 2000000, ""},
        {"sys.host.memory.free", 1000000, ""},
        {"sys.host.memory.swap.used", 1500000, ""},
        {"sys.host.memory.swap.free", 500000, ""},
        {"sys.host.memory.free.percent", 33.3, ""},
        {"sys.host.memory.used.percent", 66.7, ""},
        {"sys.host.memory.swap.free.percent", 25, ""},
        {"sys.host.memory.swap.used.percent", 75, ""}}},
      // Without MemAvailable free memory is MemFree + Buffers + Cached.
      {"proc-mem-no-available",
       {{"sys.host.memory.used", 700, ""},
        {"sys.host.memory.free", 300, ""},
        {"sys.host.memory.swap.used", 300, ""},
        {"sys.host.memory.swap.free", 100, ""},
        {"sys.host.memory.free.percent", 30, ""},
        {"sys.host.memory.used.percent", 70, ""},
        {"sys.host.memory.swap.free.percent", 25, ""},
        {"sys.host.memory.swap.used.percent", 75, ""}}},
      {"proc-mem-no-swap",
       {{"sys.host.memory.used", 1200000, ""},
        {"sys.host.memory.free", 800000, ""},
        {"sys.host.memory.swap.used", 0, ""},
        {"sys.host.memory.swap.free", 0, ""},
        {"sys.host.memory.free.percent", 40, ""},
        {"sys.host.memory.used.percent", 60, ""},
        {"sys.host.memory.swap.free.percent", 0, ""},
        {"sys.host.memory.swap.used.percent", 0, ""}}},
      // Free, buffers and cache whose sum passes 64 bits: the sum stays at the
      // top instead of wrapping around to a small free and a large used.
      {"proc-mem-huge",
       {{"sys.host.memory.used", 0, ""},
        {"sys.host.memory.free", 18446744073709551615.0, ""},
        {"sys.host.memory.swap.used", 0, ""},
        {"sys.host.memory.swap.free", 0, ""},
        {"sys.host.memory.free.percent", 100 * 18446744073709551615.0 / 1000, ""},
        {"sys.host.memory.used.percent", 0, ""},
        {"sys.host.memory.swap.free.percent", 0, ""},
        {"sys.host.memory.swap.used.percent", 0, ""}}},
      // Two- and four-word lines skipped, the last of a repeated key kept.
      {"proc-mem-odd-lines",
       {{"sys.host.memory.used", 500, ""},
        {"sys.host.memory.free", 500, ""},
        {"sys.host.memory.swap.used", 200, ""},
        {"sys.host.memory.swap.free", 600, ""},
        {"sys.host.memory.free.percent", 50, ""},
        {"sys.host.memory.used.percent", 50, ""},
        {"sys.host.memory.swap.free.percent", 75, ""},
        {"sys.host.memory.swap.used.percent", 25, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // A new object for each case, so no gauge is carried over from the tree before.
    metrics::Gauges gauges;
    CollectResult values = MemMetrics(FixtureHost(c.root), gauges);
    ASSERT_TRUE(values.has_value());
    // Row compares doubles exactly; that works because a value such as 33.3 arrives already
    // rounded to one decimal.
    EXPECT_EQ(Rows(*values), c.rows);
  }
}

TEST(MemMetrics, UnreadableMeminfoSendsNothingAndLogs) {
  metrics::Gauges gauges;
  LogReader logs;
  EXPECT_FALSE(MemMetrics(FixtureHost("no-such-root"), gauges).has_value());
  // The path in the message starts with the fixture root, which shows that the collector reads
  // below the root it is given and not the machine's own /proc.
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][MemMetrics] get memory info failed: open " + FixturePath("no-such-root") +
                            "/proc/meminfo: No such file or directory"));
}

TEST(MemMetrics, ReadsThisHost) {
  metrics::Gauges gauges;
  // Default paths stand for the running machine, whose figures are unknown, so only the number of
  // rows and a non-zero first value can be checked.
  CollectResult values = MemMetrics(sys::HostPaths{}, gauges);
  ASSERT_TRUE(values.has_value());
  // An ASSERT, because the next line indexes the vector. Eight rows are expected with or without
  // swap, as in the tables above.
  ASSERT_EQ(values->size(), 8u);
  EXPECT_GT((*values)[0]->value(), 0);  // some memory is always in use
}

}  // namespace
}  // namespace agent::funcs
