/*
 * Checks what a run of the process monitor returns, logs and exports as Prometheus gauges for a
 * given /proc tree and list of monitored names. Most tests write a throwaway tree with WorkerTree,
 * take a FreshTable of it and pass that to ProcessMetricsSafe with a CPU table and a gauge set;
 * two read the "proc-processes" fixture instead. What the monitor reports depends on earlier runs,
 * so tests of repeated runs share one monitor, and the order and spacing of the runs decide the
 * outcome. The tree is changed before each FreshTable call, so that the table shows the new
 * processes.
 */
#include "funcs/process_monitor.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "funcs/metric_rows.h"
#include "metrics/gauges.h"
#include "support/fake_clock.h"
#include "support/fixture_host.h"
#include "support/fresh_table.h"
#include "support/log_reader.h"
#include "sys/process.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;
using agent::testing::FreshTable;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

// 1000 s after the btime of 1700000000 that WorkerTree writes, so that a process started shortly
// after boot has a positive age: a start 50 s after boot gives 950 s.
constexpr int64_t kStart = 1'700'001'000;

// A /proc of processes that come and go, all running "/bin/worker".
class WorkerTree {
 public:
  // Clears the directory first, as an aborted run whose process had the same pid may have left one
  // behind. The two files describe the host, not a process: btime is the base for start times,
  // MemTotal the base for memory shares.
  WorkerTree() {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "stat") << "btime 1700000000\n";
    std::ofstream(root_ / "meminfo") << "MemTotal: 1000000 kB\n";
  }
  ~WorkerTree() { std::filesystem::remove_all(root_); }
  sys::HostPaths paths() const { return {root_.string(), "/sys", "/"}; }

  // Exactly `pids` run from now on.
  void runOnly(const std::set<int32_t>& pids) {
    // Drops the directories of all pids, even of those that stay, and writes them anew below; stat
    // and meminfo are plain files and survive. Damage a test did to a pid's directory is undone
    // here, so such edits must come after this call.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      if (entry.is_directory()) std::filesystem::remove_all(entry.path());
    }
    for (int32_t pid : pids) {
      const std::filesystem::path dir = root_ / std::to_string(pid);
      std::filesystem::create_directories(dir / "fd");
      // The unnamed stream creates an empty file and closes it at once: the process has one open
      // descriptor, 0.
      std::ofstream(dir / "fd/0");
      // The length is explicit because the text holds NUL bytes, at which a plain C string would
      // end: 11 for the path, 1 NUL, 2 for "-v" and 1 NUL make 15.
      std::ofstream(dir / "cmdline") << std::string("/bin/worker\0-v\0", 15);
      // The 100 near the end is field 22, the start time in ticks after boot. It is the same for
      // each pid and each rewrite.
      std::ofstream(dir / "stat") << pid << " (worker) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 0 0\n";
      std::ofstream(dir / "statm") << "100 10 1 1 0 1 0\n";
    }
  }

 private:
  // Counts the trees of this test program. Together with getpid() it gives each tree its own
  // directory, also when several test programs run at the same time.
  static inline int n_ = 0;
  std::filesystem::path root_ = std::filesystem::temp_directory_path() /
                                ("proc-monitor-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
};

// The tags of the "sys.host.process.alive" values, in order.
std::vector<std::string> aliveTags(const std::vector<MetricValuePtr>& values) {
  // Keeps the order in which the values were reported and marks those with value 0, so that a
  // single list of strings checks order, tags and liveness.
  std::vector<std::string> tags;
  for (const Row& row : Rows(values)) {
    if (row.metric == "sys.host.process.alive") tags.push_back(row.tags + (row.value == 0 ? " (dead)" : ""));
  }
  return tags;
}

std::string tag(int64_t pid) { return "process=worker,pid=" + std::to_string(pid) + ",type=cmd"; }

// One run per row, at its time: the tags of the alive values (the name's
// value first, then one per matched pid).
TEST(ProcessMetricsSafe, SleepsAfterMoreThanFiveNewPidsAndRecovers) {
  const std::string fresh = "process=worker,type=cmd";
  // Here the pid comes first, while tag() puts it after the process name. The tags are compared as
  // text, so the two spellings are not interchangeable.
  const std::string asleep = "pid=-1,process=worker,type=cmd";
  // The rows form one story and cannot be reordered or run alone. The name's own value carries the
  // pid left by the run before: at 60 s it is 10, at 120 s it is 12. New pids add up over runs: 11
  // and 12, then 13 to 16, make six, more than the threshold of 5, and the effect shows one run
  // later, at 180 s. The recovery at 240 s logs that time as the sleep mark, so at 300 s the pids
  // are still -1, and at 420 s, 180 s after the mark, they are real again.
  struct Run {
    const char* what;
    int64_t at;  // seconds after the start
    std::set<int32_t> pids;
    std::vector<std::string> want;
    std::string log = {};  // an info line the run writes
  } runs[] = {
      {"a new record counts no pid", 0, {10}, {fresh, tag(10)}},
      {"two new pids", 60, {10, 11, 12}, {tag(10), tag(10), tag(11), tag(12)}},
      {"four more: six new", 120, {13, 14, 15, 16}, {tag(12), tag(13), tag(14), tag(15), tag(16)}},
      {"put to sleep; one pid unknown",
       180,
       {16, 17},
       {asleep, tag(-1), tag(-1)},
       "[funcs][getProcRecordByName] thread num more than threshold: 5, process tag be set as -1, name: worker\n"},
      {"asleep again; all pids known: recovers",
       240,
       {16, 17},
       {asleep, tag(-1), tag(-1)},
       "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: worker, stable proc num 2, sleep " +
           std::to_string(kStart + 240) + "\n"},
      {"awake, still within 180 s of the sleep mark", 300, {16, 17, 18}, {tag(-1), tag(-1), tag(-1), tag(-1)}},
      {"no process: alive 0, record kept as it was",
       330,
       {},
       {tag(-1) + " (dead)"},
       "[funcs][ProcessMetricsSafe] get process bytes empty: worker\n"},
      {"180 s after the mark: real pids", 420, {16, 19}, {tag(-1), tag(16), tag(19)}},
      {"8 hours unmatched: starts over",
       420 + 8 * 3600,
       {20, 21, 22, 23, 24, 25, 26},
       {fresh, tag(20), tag(21), tag(22), tag(23), tag(24), tag(25), tag(26)}},
      {"new records count nothing, so no sleep", 420 + 8 * 3600 + 60, {27}, {tag(26), tag(27)}},
  };
  FakeClock clock;
  clock.SetWallSeconds(kStart);
  // Made once, outside the loop, since each row relies on what the monitor remembers of the rows
  // before it.
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  WorkerTree tree;
  int64_t now = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    // The times in the table count from the start, while the clock moves by steps: from 60 to 120
    // it advances 60 s. The rows therefore need ascending times.
    clock.Advance(std::chrono::seconds(run.at - now));
    now = run.at;
    tree.runOnly(run.pids);
    metrics::Gauges gauges;
    // A reader for each run, made before the call, so that a line is looked for in the output of
    // the run that should write it.
    LogReader logs;
    CollectResult values = monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(aliveTags(*values), run.want);
    // A row without a log text checks nothing about the log; it does not claim that the run was
    // silent.
    if (!run.log.empty()) {
      EXPECT_TRUE(logs.Contains("[INFO]" + run.log)) << logs.Text();
    }
  }
}

// Besides the values this fixes their order: the name's alive value, then for each pid its
// readings with alive last. The fixture also runs "/usr/sbin/nginx-debug" as pid 110, which is not
// expected here: part of a program's name is not enough for a match. A name without a process
// yields one alive value of 0.
TEST(ProcessMetricsSafe, ReportsEveryValueOfEachMatchedProcess) {
  FakeClock clock;
  clock.SetWallSeconds(kStart);
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  cpu.addProcessStat(100, 12.5);  // none for 140
  metrics::Gauges gauges;
  LogReader logs;
  CollectResult values =
      monitor.ProcessMetricsSafe(*FreshTable(FixtureHost("proc-processes")), {{"nginx", 1}, {"absent", 2}}, cpu, gauges);
  ASSERT_TRUE(values.has_value());

  // Start times: 12345 and 5000 ticks after boot at 1700000000.
  const sys::ProcUnits units = sys::HostUnits();
  // The ticks are divided as integers, so part of a second is dropped. With 100 ticks a second,
  // 12345 ticks are 123 s after boot and the age is 1000 - 123 = 877 s. Tick rate and page size
  // come from the host, so the test holds on machines where they differ.
  auto etime = [&](int64_t ticks) { return static_cast<double>(kStart - (1700000000 + ticks / units.ticksPerSecond)); };
  auto rss = [&](double pages) { return pages * static_cast<double>(units.pageSize); };
  // Rounds to one decimal by scaling with 10 around std::round. With 4096-byte pages, 2560 pages
  // are 10485760 bytes, 1.024 percent of 1024e6, which becomes 1.0; 1000 pages give 0.4.
  auto percent = [&](double pages) { return std::round(rss(pages) * 100 / 1024e6 * 10) / 10; };
  const std::string t100 = "process=nginx,pid=100,type=cmd";
  const std::string t140 = "process=nginx,pid=140,type=cmd";
  // Pid 140 has no cpu.usage row: a pid unknown to the CPU table loses that value and is logged as
  // an error, and its other values still follow.
  EXPECT_EQ(Rows(*values), (std::vector<Row>{
                               {"sys.host.process.alive", 1, "process=nginx,type=cmd"},
                               {"sys.host.process.open.file", 5, t100},
                               {"sys.host.process.etime", etime(12345), t100},
                               {"sys.host.process.cpu.usage", 12.5, t100},
                               {"sys.host.process.memory.usage", percent(2560), t100},
                               {"sys.host.process.rss", rss(2560), t100},
                               {"sys.host.process.alive", 1, t100},
                               {"sys.host.process.open.file", 2, t140},
                               {"sys.host.process.etime", etime(5000), t140},
                               {"sys.host.process.memory.usage", percent(1000), t140},
                               {"sys.host.process.rss", rss(1000), t140},
                               {"sys.host.process.alive", 1, t140},
                               {"sys.host.process.alive", 0, "process=absent,type=arg"},
                           }));
  EXPECT_TRUE(
      logs.Contains("[ERROR][funcs][ProcessMetricsSafe] collect sys.host.process.cpu.usage failed, err: "
                    "[getProcessStat] GProcessCPUMap no this pid\n"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("[INFO][ProcessMetricsSafe] start"));
  EXPECT_TRUE(logs.Contains("[INFO]monitorProcess ProcessName:\"absent\" ProcessType:2")) << logs.Text();
  EXPECT_TRUE(logs.Contains("[INFO][ProcessMetricsSafe] end"));

  // The exported series carry pid and process but no type, unlike the tags of the values. A name
  // without a process gets a series with an empty pid label.
  const std::string text = prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
  EXPECT_NE(text.find("sys_host_process_alive{pid=\"100\",process=\"nginx\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_process_alive{pid=\"140\",process=\"nginx\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_process_alive{pid=\"\",process=\"absent\"} 0"), std::string::npos) << text;
}

TEST(ProcessMetricsSafe, FailedReadingsAreLeftOutAndLogged) {
  WorkerTree tree;
  tree.runOnly({10});
  const std::filesystem::path dir = tree.paths().procfs + "/10";
  // Without fd the open files cannot be counted; without statm both memory values are lost. The
  // stat file stays, so etime is still reported, and the CPU share comes from the table filled
  // below.
  std::filesystem::remove_all(dir / "fd");
  std::filesystem::remove(dir / "statm");
  FakeClock clock;
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  cpu.addProcessStat(10, 1);
  metrics::Gauges gauges;
  LogReader logs;
  CollectResult values = monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges);
  ASSERT_TRUE(values.has_value());
  std::vector<std::string> metrics;
  for (const Row& row : Rows(*values)) metrics.push_back(row.metric);
  // The first alive belongs to the name, the last to pid 10: failed readings do not make a process
  // count as dead.
  EXPECT_EQ(metrics, (std::vector<std::string>{"sys.host.process.alive", "sys.host.process.etime",
                                               "sys.host.process.cpu.usage", "sys.host.process.alive"}));
  for (const char* metric : {"open.file", "memory.usage", "rss"}) {
    EXPECT_TRUE(
        logs.Contains(std::string("[funcs][ProcessMetricsSafe] collect sys.host.process.") + metric + " failed, err: "))
        << metric;
  }
}

// Both cases return an empty list, not an error. They differ in the log alone: an empty list of
// names is a normal run, an unreadable process tree is logged as an error.
TEST(ProcessMetricsSafe, NothingToReportWithoutListOrProcesses) {
  FakeClock clock;
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  metrics::Gauges gauges;
  {
    LogReader logs;
    CollectResult values = monitor.ProcessMetricsSafe(*FreshTable(FixtureHost("proc-processes")), {}, cpu, gauges);
    ASSERT_TRUE(values.has_value());
    EXPECT_TRUE(values->empty());
    EXPECT_TRUE(logs.Contains("[INFO]MonitorProcesses []")) << logs.Text();
    EXPECT_TRUE(logs.Contains("[INFO][ProcessMetricsSafe] end"));
  }
  {
    LogReader logs;
    CollectResult values = monitor.ProcessMetricsSafe(*FreshTable(FixtureHost("no-such-tree")), {{"nginx", 1}}, cpu, gauges);
    ASSERT_TRUE(values.has_value());
    EXPECT_TRUE(values->empty());
    EXPECT_TRUE(logs.Contains("[ERROR][ProcessMetricsSafe] get all process info failed, err: ")) << logs.Text();
  }
}

TEST(ProcessMetricsSafe, AMatchingErrorYieldsNothingForThatName) {
  WorkerTree tree;
  tree.runOnly({10});
  const std::filesystem::path cmdline = tree.paths().procfs + "/10/cmdline";
  std::filesystem::remove(cmdline);
  // Reading a directory as a file fails even for root, whom file permissions would not stop. It is
  // also a different failure from a missing file, which may just mean that the process has ended.
  std::filesystem::create_directory(cmdline);
  FakeClock clock;
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  metrics::Gauges gauges;
  LogReader logs;
  CollectResult values = monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges);
  ASSERT_TRUE(values.has_value());
  // Not even an alive value of 0 is reported: a failed matching says nothing about whether the
  // process runs.
  EXPECT_TRUE(values->empty());
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][getInfoByProcName] failed: ")) << logs.Text();
}

// The alive series of the pids (and of a name's "no process" series) follow
// the processes: a pid that ended leaves the page with the next run.
TEST(ProcessMetricsSafe, SeriesOfEndedPidsLeaveThePage) {
  FakeClock clock;
  clock.SetWallSeconds(kStart);
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  metrics::Gauges gauges;
  WorkerTree tree;
  auto page = [&] { return prometheus::TextSerializer().Serialize(gauges.Registry().Collect()); };
  // The ASSERT in this lambda leaves the lambda, not the test, so the checks after a failed run
  // still execute. Gauges and monitor are shared by the runs; with fresh gauges each time, no
  // series could be seen to leave.
  auto run = [&](const std::set<int32_t>& pids) {
    tree.runOnly(pids);
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges).has_value());
  };
  run({10, 11});
  EXPECT_NE(page().find("pid=\"11\""), std::string::npos);
  run({10});
  EXPECT_EQ(page().find("pid=\"11\""), std::string::npos) << page();
  EXPECT_NE(page().find("sys_host_process_alive{pid=\"10\",process=\"worker\"} 1"), std::string::npos);
  run({});
  EXPECT_EQ(page().find("pid=\"10\""), std::string::npos) << page();
  EXPECT_NE(page().find("sys_host_process_alive{pid=\"\",process=\"worker\"} 0"), std::string::npos);
  // Once a process runs again, the series with the empty pid has to go, or the page would show the
  // name as dead and alive at once.
  run({12});
  EXPECT_EQ(page().find("pid=\"\""), std::string::npos) << page();
}

// 1,000 short-lived processes of a monitored name, ten at a time: the page
// holds the series of the ten that run, not of all that ever ran.
TEST(ProcessMetricsSafe, AThousandShortLivedPidsLeaveOnlyTheLiveSeries) {
  FakeClock clock;
  clock.SetWallSeconds(kStart);
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  metrics::Gauges gauges;
  WorkerTree tree;
  // 100 runs of ten pids each, 1000 to 1009 first and 1990 to 1999 last, with no pid used twice.
  for (int32_t first = 1000; first < 2000; first += 10) {
    std::set<int32_t> pids;
    for (int32_t pid = first; pid < first + 10; ++pid) pids.insert(pid);
    tree.runOnly(pids);
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges).has_value());
  }
  std::set<std::string> series;
  for (const prometheus::MetricFamily& family : gauges.ProProcessAlive().Collect()) {
    for (const prometheus::ClientMetric& metric : family.metric) {
      for (const auto& label : metric.label) {
        if (label.name == "pid") series.insert(label.value);
      }
    }
  }
  // Ten new pids a run exceed the threshold after which the values are tagged with pid -1, yet the
  // labels expected here are the real pids. The sets must be equal, so a leftover pid or an empty
  // one fails the test as well.
  std::set<std::string> want;
  for (int32_t pid = 1990; pid < 2000; ++pid) want.insert(std::to_string(pid));
  EXPECT_EQ(series, want);
}

// A matching that failed saw no process: the series it could not confirm
// stay rather than leave on a failure.
TEST(ProcessMetricsSafe, AFailedMatchingKeepsTheSeries) {
  FakeClock clock;
  ProcessMonitor monitor(clock);
  ProcessCpuTable cpu;
  metrics::Gauges gauges;
  WorkerTree tree;
  tree.runOnly({10, 11});
  ASSERT_TRUE(monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges).has_value());
  // Damages pid 11 alone, after a good run has created both series. The matching fails for the
  // name as a whole, so the series of pid 10 is at stake too.
  const std::filesystem::path cmdline = tree.paths().procfs + "/11/cmdline";
  std::filesystem::remove(cmdline);
  std::filesystem::create_directory(cmdline);
  ASSERT_TRUE(monitor.ProcessMetricsSafe(*FreshTable(tree.paths()), {{"worker", 1}}, cpu, gauges).has_value());
  const std::string page = prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
  EXPECT_NE(page.find("pid=\"10\""), std::string::npos) << page;
  EXPECT_NE(page.find("pid=\"11\""), std::string::npos) << page;
}

}  // namespace
}  // namespace agent::funcs
