/*
 * Runs the socket summary on a fixture tree, on a tree that does not exist and on the live host,
 * and checks the rows that come back or the error that is logged. SummaryOn builds a new table
 * reader for each case, so a case depends on nothing but the paths it passes in.
 */
#include "funcs/socket.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.h"
#include "funcs/metric_rows.h"
#include "proto/orvane3.pb.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

CollectResult SummaryOn(const sys::HostPaths& paths) {
  sys::SocketTableReader sockets(paths, SystemClock(), std::chrono::nanoseconds(0));
  return SocketStatSummaryMetrics(sockets);
}

// The fixture's TCP sockets, both families: three established, one in
// time-wait, one in close-wait, three listening.
TEST(SocketStatSummaryMetrics, CountsOfTheFixtureTables) {
  CollectResult values = SummaryOn(FixtureHost("proc-net-sockets"));
  ASSERT_TRUE(values.has_value());
  // The listening sockets add to no row: of the eight in the fixture, 3 + 1 + 1 are counted.
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.tcp.establish.count", 3, ""},
                                             {"sys.host.tcp.timewait.count", 1, ""},
                                             {"sys.host.tcp.closewait.count", 1, ""}}));
}

TEST(SocketStatSummaryMetrics, UnreadableTablesSendNothingAndLog) {
  LogReader logs;
  EXPECT_FALSE(SummaryOn(FixtureHost("no-such-tree")).has_value());
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: open ")) << logs.Text();
}

TEST(SocketStatSummaryMetrics, ReadsThisHost) {
  CollectResult values = SummaryOn(sys::HostPaths{});
  ASSERT_TRUE(values.has_value());
  // Counts on a live host vary, so the test checks the number of rows and the first name.
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0]->metric(), "sys.host.tcp.establish.count");
}

}  // namespace
}  // namespace agent::funcs
