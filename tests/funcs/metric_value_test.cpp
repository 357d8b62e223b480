/*
 * Checks how NewMetricValue builds a message: the number is rounded to one decimal, the tags are
 * joined with commas, and the fields it isn't given stay at their defaults.
 */
#include "funcs/metric_value.h"
#include "proto/orvane3.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::funcs {
namespace {

TEST(NewMetricValueTest, RoundsTheExactBinaryValueToOneDecimal) {
  struct Case {
    double in;
    double want;
  };
  // 1e300 lies far beyond any 64-bit integer, so rounding that went through an integer type would
  // fail on it.
  const Case cases[] = {
      {12.349, 12.3}, {0.05, 0.1},  // 0.05 lies just above the half
      {0.25, 0.2},                  // exact binary halves go to the even digit
      {0.75, 0.8},    {0.15, 0.1},  // 0.15 lies just below the half
      {99.96, 100.0}, {-0.05, -0.1}, {-12.349, -12.3}, {7.0, 7.0}, {1e300, 1e300}, {123456789.06, 123456789.1},
  };
  for (const Case& c : cases) {
    // The comparison is exact: the rounding must give the very double the literal stands for, not
    // a close neighbour.
    EXPECT_EQ(NewMetricValue("m", c.in, "gauge", {})->value(), c.want) << c.in;
  }
}

TEST(NewMetricValueTest, NonFiniteValuesPassThrough) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(NewMetricValue("m", inf, "gauge", {})->value(), inf);
  EXPECT_EQ(NewMetricValue("m", -inf, "gauge", {})->value(), -inf);
  // NaN is unequal even to itself, so EXPECT_EQ can't be used here.
  EXPECT_TRUE(std::isnan(NewMetricValue("m", std::nan(""), "gauge", {})->value()));
}

TEST(NewMetricValueTest, FillsNameTypeAndJoinedTagsOnly) {
  auto v = NewMetricValue("sys.host.disk.df.used", 1.0, "gauge", {"mount=/", "device=sda1"});
  EXPECT_EQ(v->metric(), "sys.host.disk.df.used");
  EXPECT_EQ(v->metrictype(), "gauge");
  EXPECT_EQ(v->tags(), "mount=/,device=sda1");
  EXPECT_EQ(v->endpoint(), "");
  EXPECT_EQ(v->timestamp(), 0);
  EXPECT_EQ(v->frequency(), 0);

  auto bare = NewMetricValue("m", 99.96, "gauge", {});
  EXPECT_EQ(bare->tags(), "");
  EXPECT_EQ(bare->value(), 100.0);
  EXPECT_EQ(NewMetricValue("m", 1, "gauge", {"a=b"})->tags(), "a=b");
}

}  // namespace
}  // namespace agent::funcs
