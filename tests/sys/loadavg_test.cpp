/*
 * Checks that the load averages are read from a host's proc tree and parsed from text. LoadAvg
 * covers the file path, and ParseLoadAvg takes the edge cases directly.
 */
#include "sys/loadavg.h"

#include <gtest/gtest.h>

#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FixtureHost;

TEST(LoadAvg, ReadsTheThreeAverages) {
  Result<Loadavg> load = LoadAvg(FixtureHost("proc-load-typical"));
  ASSERT_TRUE(load.ok()) << load.error().message;
  EXPECT_DOUBLE_EQ(load.value().Avg1min, 0.52);
  EXPECT_DOUBLE_EQ(load.value().Avg5min, 0.58);
  EXPECT_DOUBLE_EQ(load.value().Avg15min, 0.59);
}

TEST(ParseLoadAvg, RejectsBadContent) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"0.52 abc 0.59 1/389 12345\n", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"x 0.58 0.59", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"0.52 0.58\n", "bad loadavg content: \"0.52 0.58\""},
      {"", "bad loadavg content: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Loadavg> load = ParseLoadAvg(c.text);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().message, c.error);
  }
}

TEST(ParseLoadAvg, ToleratesSurroundingWhiteSpace) {
  // Tabs and repeated blanks separate words too, and "3" needs no decimal point.
  Result<Loadavg> load = ParseLoadAvg("  1.00\t2.50 3 \n");
  ASSERT_TRUE(load.ok());
  EXPECT_DOUBLE_EQ(load.value().Avg15min, 3);
}

}  // namespace
}  // namespace agent::sys
