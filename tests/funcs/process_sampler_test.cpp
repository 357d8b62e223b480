#include "funcs/process_sampler.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;
using agent::testing::LogReader;

TEST(ProcessCpuTable, StoresOverwritesAndFailsForAnUnknownPid) {
  ProcessCpuTable table;
  table.addProcessStat(7, 1.5);
  table.addProcessStat(7, 2.5);
  EXPECT_EQ(table.getProcessStat(7).value(), 2.5);
  LogReader logs;
  Result<double> absent = table.getProcessStat(8);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message, "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_TRUE(logs.Contains("[funcs][getProcessStat] Pid is not existed.\n"));
}

TEST(ProcessCpuTable, WritersAndReadersAtOnce) {
  ProcessCpuTable table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 500; ++i) {
        table.addProcessStat(t * 1000 + i, i);
        EXPECT_EQ(table.getProcessStat(t * 1000 + i).value(), i);
      }
    });
  }
  for (auto& th : threads) th.join();
}

const char* const kPs =
    "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
    "root           1  0.0  0.1 168000 11000 ?        Ss   Dec01   0:09 /sbin/init splash\n"
    "www-data     100  0.3  0.2  55000  5000 ?        S    Dec01   1:00 nginx: worker process\n"
    "root         140  0.0  0.0  10000  1000 ?        Ss   Dec01   0:00 nginx: master process\n"
    "app          120 12.0  5.0 900000 90000 ?        Sl   Dec01  99:00 java -jar x.jar\n"
    "odd        pid?x  0.0  0.0      0     0 ?        S    Dec01   0:00 nginx-helper\n"
    "nginx 55\n";  // fewer than four words: not a ps line

TEST(SampleCommonProcessStat, MeasuresEveryPidOfTheLinesNamingAMonitoredProcess) {
  ProcessCpuTable table;
  std::vector<int32_t> measured;
  LogReader logs;
  SampleCommonProcessStat(kPs, {{"nginx", 1}, {".jar", 2}, {"absent", 1}}, table, [&](int32_t pid) {
    measured.push_back(pid);
    return pid / 10.0;
  });
  EXPECT_EQ(measured, (std::vector<int32_t>{100, 140, 120}));
  EXPECT_EQ(table.getProcessStat(100).value(), 10.0);
  EXPECT_EQ(table.getProcessStat(120).value(), 12.0);
  EXPECT_FALSE(table.getProcessStat(1).ok());
  EXPECT_TRUE(logs.Contains(
      "[ERROR][funcs][ProcessMetrics] strconv.Atoi failed: strconv.Atoi: parsing \"pid?x\": invalid syntax"))
      << logs.Text();
}

// ps runs only when some process is monitored; its failure samples nothing.
TEST(UpdateCommonProcessStat, RunsPsOnlyForMonitoredProcesses) {
  struct Case {
    const char* name;
    std::vector<MonitorProcess> monitored;
    bool psFails;
    int wantRuns;
    std::vector<int32_t> wantMeasured;
  };
  const Case cases[] = {
      {"nothing monitored", {}, false, 0, {}},
      {"monitored", {{"java", 1}}, false, 1, {120}},
      {"ps fails", {{"java", 1}}, true, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCpuTable table;
    int runs = 0;
    std::vector<int32_t> measured;
    const Status status = UpdateCommonProcessStat(
        c.monitored, table,
        [&](int32_t pid) {
          measured.push_back(pid);
          return 1.0;
        },
        [&]() -> Result<std::string> {
          ++runs;
          if (c.psFails) return Error{"exec failed"};
          return std::string(kPs);
        });
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(measured, c.wantMeasured);
    EXPECT_EQ(status.ok(), !c.psFails);
  }
}

TEST(GetProcessBytes, LinesContainingTheName) {
  EXPECT_EQ(getProcessBytes("a nginx\nb\nnginx-debug c\n", "nginx"),
            (std::vector<std::string>{"a nginx", "nginx-debug c"}));
  EXPECT_TRUE(getProcessBytes("", "nginx").empty());
  EXPECT_TRUE(getProcessBytes("a\nb", "nginx").empty());
}

TEST(UpdateProcessStat, StoresTheAgentAndTheOneUpdater) {
  struct Case {
    const char* what;
    Result<std::string> updater;
    double selfCpu;
    std::map<int32_t, double> want;  // what the table holds afterwards
    bool ok;
  } cases[] = {
      {"one updater", std::string("77"), 3.5, {{5, 3.5}, {77, 7.7}}, true},
      {"no updater", Error{"process not exist"}, 3.5, {{5, 3.5}}, false},
      {"two updaters", Error{"multiple process"}, 3.5, {{5, 3.5}}, false},
      {"output that is no pid", std::string("77 78"), 3.5, {{5, 3.5}}, false},
      {"negative own share stored as 0", std::string("77"), -1, {{5, 0}, {77, 7.7}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessCpuTable table;
    Status status = UpdateProcessStat(
        table, 5, [&](int32_t pid) { return pid == 5 ? c.selfCpu : pid / 10.0; }, [&] { return c.updater; });
    EXPECT_EQ(status.ok(), c.ok);
    for (int32_t pid : {5, 77}) {
      Result<double> got = table.getProcessStat(pid);
      EXPECT_EQ(got.ok(), c.want.count(pid) == 1) << pid;
      if (got.ok() && c.want.count(pid)) EXPECT_DOUBLE_EQ(got.value(), c.want.at(pid)) << pid;
    }
  }
}

TEST(GetPIDCPUPercent, ZeroWhenTheProcessIsGoneOrUnreadable) {
  const sys::HostPaths paths = FixtureHost("proc-processes");
  FakeClock clock;
  LogReader logs;
  EXPECT_EQ(GetPIDCPUPercent(paths, clock, 999), 0);
  EXPECT_TRUE(
      logs.Contains("[ERROR][funcs][GetPIDCPUPercent] Get process error: process 999: no such file or directory \n"))
      << logs.Text();
  EXPECT_TRUE(clock.Sleeps().empty());

  // The fixture's stat does not change: no CPU used over the window.
  EXPECT_EQ(GetPIDCPUPercent(paths, clock, 100), 0);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{kCpuWindow}));
}

}  // namespace
}  // namespace agent::funcs
