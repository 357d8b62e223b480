/*
 * Checks the load average collector against recorded proc files and then against the running
 * machine. A good file has to yield three rounded values and also set the gauges passed in, which
 * are read back as Prometheus text. A bad or absent file has to yield no result and an error line
 * naming the cause.
 */
#include "funcs/load.h"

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

TEST(LoadAvgMetrics, ReportsTheRoundedAveragesAndSetsTheGauges) {
  metrics::Gauges gauges;
  CollectResult values = LoadAvgMetrics(FixtureHost("proc-load-typical"), gauges);
  ASSERT_TRUE(values.has_value());
  // Values are rounded to one decimal: 0.52 becomes 0.5, while 0.58 and 0.59 both become 0.6.
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.loadavg1min", 0.5, ""},
                                             {"sys.host.loadavg5min", 0.6, ""},
                                             {"sys.host.loadavg15min", 0.6, ""}}));
  // The gauges keep the unrounded readings.
  std::string text = prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
  // The newline in the searched text pins the whole number, so 0.521 would not pass.
  EXPECT_NE(text.find("sys_host_loadavg1min 0.52\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_loadavg5min 0.58\n"), std::string::npos);
  EXPECT_NE(text.find("sys_host_loadavg15min 0.59\n"), std::string::npos);
}

TEST(LoadAvgMetrics, BadOrMissingFileSendsNothingAndLogs) {
  struct Case {
    const char* root;
    std::string log;
  } cases[] = {
      {"proc-load-bad-number", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"proc-load-short", "bad loadavg content: \"0.52 0.58\""},
      {"no-such-root", "open " + FixturePath("no-such-root") + "/proc/loadavg: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    metrics::Gauges gauges;
    LogReader logs;
    EXPECT_FALSE(LoadAvgMetrics(FixtureHost(c.root), gauges).has_value());
    EXPECT_TRUE(logs.Contains("[ERROR][funcs][LoadAvgMetrics] get loadavg failed: " + c.log)) << logs.Text();
  }
}

// Needs a Linux host with a readable /proc/loadavg. The readings vary, so just their number is
// checked.
TEST(LoadAvgMetrics, ReadsThisHost) {
  metrics::Gauges gauges;
  CollectResult values = LoadAvgMetrics(sys::HostPaths{}, gauges);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 3u);
}

}  // namespace
}  // namespace agent::funcs
