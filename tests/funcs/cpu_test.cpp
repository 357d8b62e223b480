/*
 * Checks how CPU shares are worked out from the difference between two successive readings of the
 * kernel's CPU counters. Most tests push fixture samples into a CpuHistory, oldest first, and then
 * ask it for metrics, which gives ten rows per usable CPU line plus four softirq counts and sets
 * the gauges on the way. Much of the file is about lines with no usable difference: a clock that
 * stood still, a counter that fell, a CPU that came or went. These cost at most their own line,
 * never the whole result. The last tests take their samples through UpdateCpuStat.
 */
#include "funcs/cpu.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <thread>

#include "funcs/metric_rows.h"
#include "metrics/gauges.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

// A fatal assertion needs a void function, so a failed reading is recorded here and the test goes
// on with an empty sample. The error text is evaluated only when the check fails.
sys::ProcStat sample(const std::string& tree) {
  Result<sys::ProcStat> stat = sys::CurrentProcStat(FixtureHost(tree));
  EXPECT_TRUE(stat.ok()) << stat.error().message;
  return stat.ok() ? stat.value() : sys::ProcStat{};
}

// The gauges in the text form a scraper would read, so that a test can look for one line or
// compare two whole states.
std::string exposition(metrics::Gauges& gauges) {
  return prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
}

// The ten rows of one CPU line, in the order the collector sends them.
std::vector<Row> cpuRows(const std::string& cpu, double usage, double iowait, double irq, double softirq, double idle,
                         double user, double nice, double system, double steal, double guest) {
  std::string tag = "cpu=" + cpu;
  return {{"sys.host.cpu.usage", usage, tag}, {"sys.host.cpu.iowait", iowait, tag},
          {"sys.host.cpu.irq", irq, tag},     {"sys.host.cpu.softirq", softirq, tag},
          {"sys.host.cpu.idle", idle, tag},   {"sys.host.cpu.user", user, tag},
          {"sys.host.cpu.nice", nice, tag},   {"sys.host.cpu.system", system, tag},
          {"sys.host.cpu.steal", steal, tag}, {"sys.host.cpu.guest", guest, tag}};
}

std::vector<Row> countRows(double h50, double h70, double h85, double h90) {
  return {{"sys.host.cpu.softirq.higher50", h50, ""},
          {"sys.host.cpu.softirq.higher70", h70, ""},
          {"sys.host.cpu.softirq.higher85", h85, ""},
          {"sys.host.cpu.softirq.higher90", h90, ""}};
}

std::vector<Row> concat(std::initializer_list<std::vector<Row>> parts) {
  std::vector<Row> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The rows of one CPU line out of a result.
std::vector<Row> rowsOf(const std::vector<Row>& rows, const std::string& cpu) {
  // The whole tag is compared, so asking for "cpu" gives the aggregate line without cpu0, cpu1 and
  // so on. A skipped line gives an empty list.
  std::vector<Row> picked;
  for (const auto& row : rows) {
    if (row.tags == "cpu=" + cpu) {
      picked.push_back(row);
    }
  }
  return picked;
}

TEST(CpuHistory, NothingBeforeTheSecondSample) {
  metrics::Gauges gauges;
  CpuHistory history;
  EXPECT_FALSE(history.CpuPrepared());
  EXPECT_FALSE(history.GetProcStats().first.has_value());
  history.Push(sample("proc-stat-basic/s0"));
  EXPECT_FALSE(history.CpuPrepared());
  std::string before = exposition(gauges);
  CollectResult values = history.CpuMetrics(gauges);
  // Having too few samples is not a failure: the result is present but empty, and the gauges stay
  // untouched.
  ASSERT_TRUE(values.has_value());
  EXPECT_TRUE(values->empty());
  EXPECT_EQ(exposition(gauges), before);
}

// 200 ticks of which 50 idle, 30 iowait, 10 softirq; a one-CPU machine gives
// two sets of ten and the four counts.
TEST(CpuHistory, SharesOfASingleCpuMachine) {
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-basic/s0"));
  history.Push(sample("proc-stat-basic/s1"));
  EXPECT_TRUE(history.CpuPrepared());
  CollectResult values = history.CpuMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  // Each share is the line's ticks over 200: idle 50/200 = 25, iowait 30/200 = 15, softirq 10/200
  // = 5. Usage is 100 - 25 = 75, so time waiting for I/O counts as used.
  EXPECT_EQ(Rows(*values), concat({cpuRows("cpu", 75, 15, 0, 5, 25, 50, 0, 5, 0, 0),
                                   cpuRows("cpu0", 75, 15, 0, 5, 25, 50, 0, 5, 0, 0), countRows(0, 0, 0, 0)}));
  ProcStatPair stats = history.GetProcStats();
  ASSERT_TRUE(stats.first && stats.second);
  // The newer reading comes first in the pair: its context-switch counter is 100 ahead of the
  // other.
  EXPECT_EQ(stats.first->Ctxt, 987754u);
  EXPECT_EQ(stats.second->Ctxt, 987654u);
}

TEST(CpuHistory, CpuWhoseClockDidNotMoveKeepsItsPreviousShares) {
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-still/s0"));
  history.Push(sample("proc-stat-still/s1"));
  std::vector<Row> first = Rows(*history.CpuMetrics(gauges));
  EXPECT_EQ(rowsOf(first, "cpu1"), cpuRows("cpu1", 60, 0, 0, 0, 40, 60, 0, 0, 0, 0));

  history.Push(sample("proc-stat-still/s2"));  // cpu1 unchanged
  std::vector<Row> second = Rows(*history.CpuMetrics(gauges));
  // Between s1 and s2 cpu1 has a difference of zero ticks, which gives no share, so its period
  // from s0 to s1 is reported again.
  EXPECT_EQ(rowsOf(second, "cpu1"), rowsOf(first, "cpu1"));
  // The substitution is made per line: cpu0 did move and gets fresh shares from the same pair of
  // samples.
  EXPECT_EQ(rowsOf(second, "cpu0"), cpuRows("cpu0", 25, 0, 0, 0, 75, 25, 0, 0, 0, 0));

  // Once it moves again its period starts at the reading it last moved in.
  history.Push(sample("proc-stat-still/s3"));
  // Were s0 still the start of the period, the earlier 60 percent would be mixed into this figure.
  EXPECT_EQ(rowsOf(Rows(*history.CpuMetrics(gauges)), "cpu1"), cpuRows("cpu1", 25, 0, 0, 0, 75, 25, 0, 0, 0, 0));
}

// Substitution needs two readings: equal first samples leave an empty period,
// and every line is skipped with its log line.
TEST(CpuHistory, EqualFirstSamplesSkipEveryLine) {
  LogReader logs;
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-still/s1"));
  history.Push(sample("proc-stat-still/s1"));
  CollectResult values = history.CpuMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  // The four counts are sent even when no CPU line is.
  EXPECT_EQ(Rows(*values), countRows(0, 0, 0, 0));
  // The total in the message is the counter itself, 1100 + 1100 = 2200 for the aggregate, and not
  // the difference, which is zero here and makes the share 0/0.
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu, total: 2200 \n"));
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 1100 \n"));
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu1, total: 1100 \n"));
}

TEST(CpuHistory, IowaitGoingBackwardsGivesZeroAndTheOtherSharesAreSent) {
  LogReader logs;
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-iowait-back/s0"));
  history.Push(sample("proc-stat-iowait-back/s1"));
  CollectResult values = history.CpuMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  // The rows need not add up to 100 in this case: user 25, system 25 and idle 75 make 125, while
  // usage is still 100 - 75 = 25. A falling iowait costs only its own share; the next test shows a
  // falling idle counter costing the whole line.
  EXPECT_EQ(rowsOf(Rows(*values), "cpu0"), cpuRows("cpu0", 25, 0, 0, 0, 75, 25, 0, 25, 0, 0));
  EXPECT_EQ(logs.Count("[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                       "procStatHistory[1].Cpu.Iowait"),
            2);  // "cpu" and "cpu0"
}

// cpu0's idle counter went back by ten ticks while its clock moved on; cpu1
// restarted from small counters. Neither line is sent, the aggregate is.
TEST(CpuHistory, LineWithACounterThatWentBackwardsIsSkipped) {
  LogReader logs;
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-backwards/s0"));
  history.Push(sample("proc-stat-backwards/s1"));
  CollectResult values = history.CpuMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), concat({cpuRows("cpu", 75, 0, 0, 0, 25, 50, 0, 25, 0, 0), countRows(0, 0, 0, 0)}));
  for (const char* cpu : {"cpu0", "cpu1"}) {
    EXPECT_EQ(logs.Count(std::string("[WARN][funcs][CpuMetrics] cpu: ") + cpu +
                         " counters went backwards since the previous sample, skipped this time"),
              1);
  }
  // Gauges follow the same rule as rows: a skipped line must not leave a value behind for its CPU.
  EXPECT_EQ(exposition(gauges).find("cpu=\"cpu0\""), std::string::npos);
}

// 49.9, 50.0 and 91.2 on three CPUs; the aggregate line (95.0) never counts.
TEST(CpuHistory, SoftIrqCountsPerThreshold) {
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-softirq/s0"));
  history.Push(sample("proc-stat-softirq/s1"));
  std::vector<Row> rows = Rows(*history.CpuMetrics(gauges));
  // Index 3 is the place of softirq in the order that cpuRows lists.
  EXPECT_EQ(rowsOf(rows, "cpu")[3], (Row{"sys.host.cpu.softirq", 95, "cpu=cpu"}));
  EXPECT_EQ(rowsOf(rows, "cpu0")[3], (Row{"sys.host.cpu.softirq", 49.9, "cpu=cpu0"}));
  EXPECT_EQ(rowsOf(rows, "cpu1")[3], (Row{"sys.host.cpu.softirq", 50, "cpu=cpu1"}));
  EXPECT_EQ(rowsOf(rows, "cpu2")[3], (Row{"sys.host.cpu.softirq", 91.2, "cpu=cpu2"}));
  // Four lines of ten rows and the four counts. The check is fatal because the next line steps
  // back four rows from the end.
  ASSERT_EQ(rows.size(), 44u);
  // The limits include their own value and the counts overlap: 50 and 91.2 reach higher50, 49.9
  // does not, and 91.2 alone is counted in the other three.
  EXPECT_EQ(std::vector<Row>(rows.end() - 4, rows.end()), countRows(2, 1, 1, 1));

  std::string text = exposition(gauges);
  // The line end makes sure the value is exactly 50. The two searches below leave it out, since
  // fractions such as 91.2 may be printed with more digits.
  EXPECT_NE(text.find("sys_host_cpu_softirq{cpu=\"cpu1\"} 50\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_cpu_softirq{cpu=\"cpu2\"} 91.2"), std::string::npos);
  EXPECT_NE(text.find("sys_host_cpu_idle{cpu=\"cpu0\"} 50.1"), std::string::npos);
}

TEST(CpuHistory, CpuBroughtOnlineIsSkippedOnceAndOfflineCpuDisappears) {
  LogReader logs;
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sample("proc-stat-hotplug/s0"));
  history.Push(sample("proc-stat-hotplug/s1"));  // cpu2 appears
  std::vector<Row> rows = Rows(*history.CpuMetrics(gauges));
  EXPECT_TRUE(rowsOf(rows, "cpu2").empty());
  EXPECT_EQ(rowsOf(rows, "cpu1").size(), 10u);
  // The aggregate, cpu0 and cpu1 give ten rows each, and the counts four more.
  EXPECT_EQ(rows.size(), 34u);
  EXPECT_EQ(logs.Count("cpu: cpu2 not in the previous sample"), 1);
  EXPECT_TRUE(logs.Contains("[WARN][funcs][CpuMetrics] cpu: cpu2 not in the previous sample"));

  history.Push(sample("proc-stat-hotplug/s2"));  // cpu1 gone
  rows = Rows(*history.CpuMetrics(gauges));
  EXPECT_TRUE(rowsOf(rows, "cpu1").empty());
  // The entry from s1, which was skipped as new, now serves as the start of cpu2's period.
  EXPECT_EQ(rowsOf(rows, "cpu2"), cpuRows("cpu2", 50, 0, 0, 0, 50, 50, 0, 0, 0, 0));
  // Still one over both rounds: cpu2 is no longer new, and the vanished cpu1 is not reported this
  // way.
  EXPECT_EQ(logs.Count("not in the previous sample"), 1);
}

// A new CPU whose clock stands still at the next sample has no older entry to
// fall back to: its empty period is skipped like any other.
TEST(CpuHistory, NewCpuThatDidNotMoveIsNotSubstitutedWithAMissingEntry) {
  LogReader logs;
  metrics::Gauges gauges;
  CpuHistory history;
  history.Push(sys::ParseProcStat("cpu0 100 0 0 900 0 0 0 0 0 0\n"));
  history.Push(sys::ParseProcStat("cpu0 150 0 0 950 0 0 0 0 0 0\ncpu1 10 0 0 90 0 0 0 0 0 0\n"));
  history.Push(sys::ParseProcStat("cpu0 200 0 0 1000 0 0 0 0 0 0\ncpu1 10 0 0 90 0 0 0 0 0 0\n"));
  std::vector<Row> rows = Rows(*history.CpuMetrics(gauges));
  EXPECT_TRUE(rowsOf(rows, "cpu1").empty());
  EXPECT_EQ(rowsOf(rows, "cpu0").size(), 10u);
  EXPECT_TRUE(logs.Contains("Value nan exist. cpu: cpu1, total: 100 \n"));
  ProcStatPair stats = history.GetProcStats();
  // Both readings keep a real cpu1 entry of 10 + 90 = 100 ticks, although the sample before them
  // had none; at() would throw if one were lost.
  EXPECT_EQ(stats.first->Cpus.at("cpu1").Total, 100u);
  EXPECT_EQ(stats.second->Cpus.at("cpu1").Total, 100u);
}

// The sampler substitutes entries while collectors and the debug route read.
TEST(CpuHistory, SamplingWhileCollectingIsSafe) {
  metrics::Gauges gauges;
  CpuHistory history;
  sys::ProcStat a = sample("proc-stat-still/s0");
  sys::ProcStat b = sample("proc-stat-still/s1");
  sys::ProcStat c = sample("proc-stat-still/s2");
  // Two samples go in before the thread starts, so the collecting loop has a pair to work on from
  // its first pass.
  history.Push(a);
  history.Push(b);
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    for (int i = 0; i < 300; ++i) {
      // cpu1 is the same in s1 and s2, so each of these pushes meets a clock that stands still and
      // exercises the substitution.
      history.Push(i % 2 == 0 ? c : b);
    }
    stop = true;
  });
  int runs = 0;
  // The second condition guarantees one collection even if the sampler finishes before this loop
  // begins.
  while (!stop || runs == 0) {
    EXPECT_TRUE(history.CpuMetrics(gauges).has_value());
    history.GetProcStats();
    ++runs;
  }
  sampler.join();
}

TEST(UpdateCpuStat, SamplesIntoTheHistoryItIsHanded) {
  metrics::Gauges gauges;
  CpuHistory history;
  ASSERT_TRUE(UpdateCpuStat(history, FixtureHost("proc-stat-basic/s0")).ok());
  ASSERT_TRUE(UpdateCpuStat(history, FixtureHost("proc-stat-basic/s1")).ok());
  EXPECT_TRUE(history.CpuPrepared());
  // One CPU and the aggregate, ten rows each, plus the four counts.
  EXPECT_EQ(Rows(*history.CpuMetrics(gauges)).size(), 24u);
  EXPECT_NE(exposition(gauges).find("sys_host_cpu_usage{cpu=\"cpu0\"} 75"), std::string::npos);
}

TEST(UpdateCpuStat, FailedReadingLeavesTheHistoryAsItWas) {
  CpuHistory history;
  ASSERT_TRUE(UpdateCpuStat(history, FixtureHost("proc-stat-basic/s0")).ok());
  ASSERT_TRUE(UpdateCpuStat(history, FixtureHost("proc-stat-basic/s1")).ok());
  LogReader logs;
  EXPECT_FALSE(UpdateCpuStat(history, FixtureHost("no-such-root")).ok());
  ProcStatPair stats = history.GetProcStats();
  ASSERT_TRUE(stats.first && stats.second);
  // Nothing was pushed: had the failed reading taken a place, 987754 would have moved to the
  // second one.
  EXPECT_EQ(stats.first->Ctxt, 987754u);
  EXPECT_EQ(stats.second->Ctxt, 987654u);
}

TEST(UpdateCpuStat, SamplesThisHost) {
  metrics::Gauges gauges;
  CpuHistory history;
  const sys::HostPaths host;
  ASSERT_TRUE(UpdateCpuStat(history, host).ok());
  // The kernel counts in ticks, commonly of 10 ms, so without a pause the two readings could be
  // equal and their lines would be skipped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(UpdateCpuStat(history, host).ok());
  ProcStatPair stats = history.GetProcStats();
  ASSERT_TRUE(stats.first && stats.second);
  CollectResult values = history.CpuMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  // Cpus holds the aggregate line as well, so a machine with one CPU gives 2 * 10 + 4 = 24 values.
  EXPECT_EQ(values->size(), stats.first->Cpus.size() * 10 + 4);
  EXPECT_NE(exposition(gauges).find("sys_host_cpu_usage{cpu=\"cpu\"}"), std::string::npos);
}

}  // namespace
}  // namespace agent::funcs
