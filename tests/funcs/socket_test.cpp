#include "funcs/socket.h"

#include <gtest/gtest.h>

#include "funcs/metric_rows.h"
#include "proto/orvane3.pb.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;
using std::chrono::milliseconds;

TEST(SocketStatSummaryMetrics, SendsAllThreeCountsEvenWithoutCloseWait) {
  CollectResult values =
      SocketStatSummaryMetricsWith("printf 'LISTEN 9\\nTIME-WAIT 4\\nESTAB 17\\n'", milliseconds(3000));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.tcp.establish.count", 17, ""},
                                             {"sys.host.tcp.timewait.count", 4, ""},
                                             {"sys.host.tcp.closewait.count", 0, ""}}));
}

TEST(SocketStatSummaryMetrics, HangingSsStillSendsTheCountsSoFar) {
  CollectResult values = SocketStatSummaryMetricsWith("sleep 30", milliseconds(200));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.tcp.establish.count", 0, ""},
                                             {"sys.host.tcp.timewait.count", 0, ""},
                                             {"sys.host.tcp.closewait.count", 0, ""}}));
}

TEST(SocketStatSummaryMetrics, FailedCommandSendsNothingAndLogs) {
  const struct {
    const char* cmd;
    const char* error;
  } cases[] = {
      {"exit 1", "exit status 1"},
      {"no-such-ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'", "exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    LogReader logs;
    EXPECT_FALSE(SocketStatSummaryMetricsWith(c.cmd, milliseconds(3000)).has_value());
    EXPECT_TRUE(logs.Contains(std::string("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: ") + c.error))
        << logs.Text();
  }
}

TEST(SocketStatSummaryMetrics, ReadsThisHost) {
  CollectResult values = SocketStatSummaryMetrics();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0]->metric(), "sys.host.tcp.establish.count");
}

}  // namespace
}  // namespace agent::funcs
