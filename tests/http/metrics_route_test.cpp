// "/api/metrics": the gauges and the agent's own statistics in the text
// exposition format, read back series by series and checked by promtool.

#include "http/self_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "api_fixture.h"
#include "support/subprocess.h"

namespace agent::http {
namespace {

using agent::testing::ProcessResult;
using agent::testing::RunProcess;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using testing::ApiParts;
using testing::ServedRoutes;

// Series ("name{labels}" as written) -> value; comment lines left out.
std::map<std::string, double> parseExposition(const std::string& text) {
  // A map keeps one value per name, so if a series were printed twice the later line would win
  // unnoticed.
  std::map<std::string, double> series;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because label values may contain spaces themselves. The line
    // "agent_queue_length 9" gives the name and 9; a line with a time stamp after its value would
    // be split wrongly, so the page must not print any.
    const size_t space = line.rfind(' ');
    series[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return series;
}

std::string fetch(ServedRoutes& served) {
  auto res = served.Client().Get("/api/metrics");
  EXPECT_TRUE(res);
  // The ASSERT macros return without a value and cannot be used in a function returning a string.
  // A missing answer is therefore recorded as a failure above, and the empty text lets the caller
  // go on.
  if (!res) return "";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  return res->body;
}

TEST(MetricsRoute, GaugesAppearOnceSetAndMemoryGaugesOnceRegistered) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  std::string before = fetch(served);
  // The bare name is searched here, so even the help and type lines of the memory gauges must be
  // absent until they are registered. The CPU gauge is searched with its opening brace, which asks
  // only that no labelled sample exists yet.
  EXPECT_EQ(before.find("sys_host_memory_used"), std::string::npos);
  EXPECT_EQ(before.find("sys_host_cpu_usage{"), std::string::npos);

  parts.gauges.ProCpuUsage().Add({{"cpu", "cpu0"}}).Set(12.5);
  parts.gauges.ProLoadAvg1Min().Set(0.75);
  parts.gauges.RegisterMemGauges().ProMemUsed.Set(2048);
  auto series = parseExposition(fetch(served));
  // Indexing a missing name yields 0, which is enough here since none of the expected values is 0.
  EXPECT_EQ(series["sys_host_cpu_usage{cpu=\"cpu0\"}"], 12.5);
  EXPECT_EQ(series["sys_host_loadavg1min"], 0.75);
  EXPECT_EQ(series["sys_host_memory_used"], 2048);
}

TEST(MetricsRoute, AGaugeWithoutHelpTextIsGivenItsNameInWords) {
  ApiParts parts;
  parts.gauges.ProProcessAlive().Add({{"process", "sshd"}, {"pid", "1"}}).Set(1);
  ServedRoutes served(parts.Deps());
  // The help text is the metric name with its underscores turned into spaces.
  EXPECT_NE(fetch(served).find("# HELP sys_host_process_alive sys host process alive\n"), std::string::npos);
}

TEST(MetricsRoute, TheAgentsStatisticsAreCountersAndGaugesReadAtTheRequest) {
  TempDir dir;
  const std::string spill = dir.Join("spill");
  std::filesystem::create_directories(spill);
  // These two files, 10 and 5 bytes long, are the backlog expected below: 2 files and 15 bytes.
  WriteFile(spill + "/1700000000", "0123456789");
  WriteFile(spill + "/1700000001", "01234");

  config::GlobalConfig record;
  record.resend.emplace();
  record.resend->datadir = spill;
  // The gray directory does not exist, which must read as a backlog of 0 files and not fail the
  // request.
  record.resend->datadirgray = dir.Join("no-such-dir");
  record.transfer.emplace();
  // Naming a gray cluster is what brings out the series labelled "gray", including those still at
  // 0.
  record.transfer->gray = "gray-ns";
  ApiParts parts(record);
  parts.stats.TransferSuccessNum = 40;
  parts.stats.TransferFailedNum = 7;
  parts.stats.SpillWrittenNum = 6;
  parts.stats.ResentNum = 5;
  parts.stats.StopLostNum = 2;
  parts.stats.QueueFullDropNum = 4;
  parts.stats.UnmarshalFailedNum = 1;
  parts.stats.SpillExpiredNum = 8;
  parts.stats.SpillExpiredGrayNum = 3;
  parts.stats.SpillUnreadableNum = 1;
  parts.stats.TransferGrayRetryNum = 3;
  // Latency is recorded in milliseconds but exposed in seconds, so 1500 becomes 1.5.
  parts.stats.GroupLatency.Record("funcs.CpuMetrics", {.latencyMs = 1500});
  HttpDeps deps = parts.Deps();
  // The queue figures come from this callback and not from the statistics. Its back-off flag
  // concerns the primary cluster: that series reads 1 while the gray one stays 0.
  deps.delivery = [] { return DeliveryReading{.queueLen = 9, .blockedProducers = 1, .backoff = true}; };
  ServedRoutes served(deps);

  auto series = parseExposition(fetch(served));
  const std::map<std::string, double> expected = {
      {"agent_values_delivered_total", 40},
      {"agent_values_failed_total{cluster=\"primary\"}", 7},
      {"agent_values_failed_total{cluster=\"gray\"}", 0},
      {"agent_values_spilled_total", 6},
      {"agent_values_resent_total", 5},
      {"agent_values_lost_at_stop_total", 2},
      {"agent_values_dropped_queue_full_total", 4},
      {"agent_spill_lines_undecodable_total", 1},
      {"agent_values_expired_total{cluster=\"primary\"}", 8},
      {"agent_values_expired_total{cluster=\"gray\"}", 3},
      {"agent_spill_files_unreadable_total", 1},
      {"agent_transfer_retries_total{cluster=\"gray\"}", 3},
      {"agent_backoff_active{cluster=\"primary\"}", 1},
      {"agent_backoff_active{cluster=\"gray\"}", 0},
      {"agent_queue_length", 9},
      {"agent_queue_blocked_producers", 1},
      {"agent_spill_backlog_files{cluster=\"primary\"}", 2},
      {"agent_spill_backlog_bytes{cluster=\"primary\"}", 15},
      {"agent_spill_backlog_files{cluster=\"gray\"}", 0},
      {"agent_collect_cycle_duration_seconds{group=\"funcs.CpuMetrics\"}", 1.5},
  };
  for (const auto& [name, value] : expected) {
    // Presence is checked first because indexing the map would create a missing series with value
    // 0, and the series expected to be 0 would then pass without having been served.
    ASSERT_TRUE(series.count(name)) << name;
    EXPECT_EQ(series[name], value) << name;
  }
}

TEST(MetricsRoute, WithoutAGrayClusterNoGraySeriesAppear) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  EXPECT_EQ(fetch(served).find("cluster=\"gray\""), std::string::npos);
}

TEST(MetricsRoute, PromtoolAcceptsTheExposition) {
  // The shell's "command -v" exits with a non-zero status when the program is not on the path.
  if (RunProcess({"/bin/sh", "-c", "command -v promtool"}, ".").exitStatus != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  ApiParts parts;
  // The label value holds a double quote and a backslash, both of which the text format requires
  // to be escaped; unescaped, they would break the line for promtool.
  parts.gauges.ProCpuUsage().Add({{"cpu", "cpu\"0\\"}}).Set(1);
  parts.gauges.ProDfFree().Add({{"device", "/dev/sda1"}, {"mount", "/"}}).Set(1);
  parts.gauges.ProProcessAlive().Add({{"process", "sshd"}, {"pid", "1"}}).Set(1);  // a gauge without help
  // Registered but never set, so the memory gauges are checked with the values they start from.
  parts.gauges.RegisterMemGauges();
  parts.stats.GroupLatency.Record("funcs.MemMetrics", {.latencyMs = 3});
  ServedRoutes served(parts.Deps());
  TempDir dir;
  WriteFile(dir.Join("page.txt"), fetch(served));
  // The shell runs inside the temporary directory, so the relative name page.txt finds the file
  // just written, and promtool reads it from standard input.
  ProcessResult check = RunProcess({"/bin/sh", "-c", "promtool check metrics < page.txt"}, dir.path());
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
}

TEST(SpillBacklog, AMissingDirectoryHoldsNothingAndSubdirectoriesDoNotCount) {
  TempDir dir;
  EXPECT_EQ(ReadSpillBacklog(dir.Join("absent")).files, 0);
  std::filesystem::create_directories(dir.Join("sub"));
  WriteFile(dir.Join("1"), "abc");
  SpillBacklog backlog = ReadSpillBacklog(dir.path());
  // The directory holds "sub" and the file "1"; counting entries instead of regular files would
  // give 2.
  EXPECT_EQ(backlog.files, 1);
  EXPECT_EQ(backlog.bytes, 3);
}

}  // namespace
}  // namespace agent::http
