/*
 * Checks how CPU shares are sampled and stored by pid in a ProcessCpuTable, from which they are
 * later read. The samplers take the measuring function, the table reader and the updater lookup as
 * callables, so the tests put in lambdas that record calls and return values computed from the
 * pid. GetPIDCPUPercent is tested directly on a fixture tree, with a FakeClock that records the
 * wait between its readings.
 */
#include "funcs/process_sampler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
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

// A second store for a pid replaces the first. An unknown pid gives an error, not 0, so that "not
// sampled" stays distinct from "used no CPU".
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
      // Each thread has its own range of pids, 3000 to 3499 for t = 3, so a read must return
      // exactly what the same thread has just stored, whatever the others do.
      for (int i = 0; i < 500; ++i) {
        table.addProcessStat(t * 1000 + i, i);
        EXPECT_EQ(table.getProcessStat(t * 1000 + i).value(), i);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The fixture's command lines: 1 "/sbin/init splash", 100 "/usr/sbin/nginx -g
// daemon off;", 110 "/usr/sbin/nginx-debug", 120 "java -jar x.jar", 130 "sh -c
// sleep 5", 140 the one element "/usr/sbin/nginx -c /etc/nginx.conf"; 2
// (kthreadd), 3, 4 and 150 have none.
sys::ProcessSnapshot fixtureReading() {
  return sys::ReadProcessSnapshot(FixtureHost("proc-processes"), SystemClock()).value();
}

TEST(PsCommand, ArgumentsJoinedOrTheNameInBrackets) {
  const sys::ProcessSnapshot snapshot = fixtureReading();
  std::map<int32_t, std::string> got;
  for (const sys::ProcessRow& row : snapshot.Rows) got[row.Pid] = PsCommand(row);
  EXPECT_EQ(got.at(100), "/usr/sbin/nginx -g daemon off;");
  EXPECT_EQ(got.at(140), "/usr/sbin/nginx -c /etc/nginx.conf");
  EXPECT_EQ(got.at(2), "[kthreadd]");
  // A command line that could not be read gives an empty text, while one that was read and is
  // empty gives the name in brackets, as for pid 2.
  sys::ProcessRow unreadable;
  unreadable.Cmdline = Error{"gone"};
  EXPECT_EQ(PsCommand(unreadable), "");
}

// Record by record, every pid whose command text holds the name: "nginx" is
// in 100, 110 (nginx-debug) and 140, as in their ps lines; "kthreadd" only in
// the bracketed name of a kernel thread.
TEST(SampleCommonProcessStat, MeasuresEveryPidWhoseCommandNamesAMonitoredProcess) {
  ProcessCpuTable table;
  std::vector<int32_t> measured;
  SampleCommonProcessStat(fixtureReading(), {{"nginx", 1}, {".jar", 2}, {"absent", 1}, {"kthreadd", 1}}, table,
                          [&](int32_t pid) {
                            measured.push_back(pid);
                            return pid / 10.0;
                          });
  // The order follows the monitored names, then the table: the three nginx pids, 120 for ".jar",
  // and 2 for "kthreadd". Note that 110 is sampled although ProcessMetricsSafe does not report it
  // for "nginx".
  EXPECT_EQ(measured, (std::vector<int32_t>{100, 110, 140, 120, 2}));
  EXPECT_EQ(table.getProcessStat(100).value(), 10.0);
  EXPECT_EQ(table.getProcessStat(120).value(), 12.0);
  // Pid 1 matches none of the names, so it was not measured and has no entry.
  EXPECT_FALSE(table.getProcessStat(1).ok());
}

// The table is read only when some process is monitored; an unreadable one
// samples nothing.
TEST(UpdateCommonProcessStat, ReadsTheTableOnlyForMonitoredProcesses) {
  struct Case {
    const char* name;
    std::vector<MonitorProcess> monitored;
    bool readFails;
    int wantReads;
    std::vector<int32_t> wantMeasured;
  };
  // The read count separates the two cases that measure nothing: without names the table is not
  // opened and the status is ok; with a name it is opened once, and its failure is returned.
  const Case cases[] = {
      {"nothing monitored", {}, false, 0, {}},
      {"monitored", {{"java", 1}}, false, 1, {120}},
      {"table unreadable", {{"java", 1}}, true, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCpuTable table;
    int reads = 0;
    std::vector<int32_t> measured;
    const Status status = UpdateCommonProcessStat(
        c.monitored, table,
        [&](int32_t pid) {
          measured.push_back(pid);
          return 1.0;
        },
        [&]() -> Result<sys::ProcessReading> {
          ++reads;
          if (c.readFails) return Error{"open /proc: No such file or directory"};
          return sys::ProcessReading{std::make_shared<const sys::ProcessSnapshot>(fixtureReading()), nullptr};
        });
    EXPECT_EQ(reads, c.wantReads);
    EXPECT_EQ(measured, c.wantMeasured);
    EXPECT_EQ(status.ok(), !c.readFails);
  }
}

// The agent's own share, pid 5, is stored whether or not the updater is found; the status tells
// about the updater. Its pid arrives as text and must be one number: "77" is accepted, "77 78" is
// refused. A negative own share of -1 becomes 0.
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
    // Looks up both pids in each case, so an entry that should not be there fails the test just
    // like a missing one.
    for (int32_t pid : {5, 77}) {
      Result<double> got = table.getProcessStat(pid);
      EXPECT_EQ(got.ok(), c.want.count(pid) == 1) << pid;
      if (got.ok() && c.want.count(pid)) EXPECT_DOUBLE_EQ(got.value(), c.want.at(pid)) << pid;
    }
  }
}

// Both calls return 0, so log and clock tell them apart. The missing process is noticed at the
// first reading, before any wait; for pid 100 the function waits one kCpuWindow, which costs no
// real time on the fake clock.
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
