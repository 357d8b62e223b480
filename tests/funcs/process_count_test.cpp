/*
 * Checks the two process metrics computed from a process table: ProcessPercent, the thread count
 * with its share of pid_max, and ProcessStatus, the number of processes in each of four states.
 * Every test builds a FreshTable from a sys::HostPaths and passes it to one of the two functions.
 * Tests that need altered input change a ProcCopy first, because the table has to be built from
 * the files already changed.
 */
#include "funcs/process_count.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "funcs/metric_rows.h"
#include "support/fixture_host.h"
#include "support/fresh_table.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::FreshTable;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

// A writable copy of the process fixture, removed with the object.
struct ProcCopy {
  // The process id keeps test programs running at once apart, and the counter keeps copies within
  // one program apart.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("proc-count-" + std::to_string(getpid()) + "-" + std::to_string(++n));
  ProcCopy() {
    // A directory left behind under the same name would make the copy fail on files that already
    // exist.
    std::filesystem::remove_all(root);
    std::filesystem::copy(testing::FixturePath("proc-processes"), root, std::filesystem::copy_options::recursive);
  }
  ~ProcCopy() { std::filesystem::remove_all(root); }
  sys::HostPaths paths() const { return {(root / "proc").string(), "/sys", root.string()}; }
  // Replaces the whole file, with rel taken relative to the copy's proc directory. The stream
  // closes within the statement, so a table built next sees the text.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(root / "proc" / rel) << text; }
  static inline int n = 0;
};

TEST(ProcessPercent, CountsDistinctThreadsAgainstPidMax) {
  // 12 threads (one process has three) of a pid space of 120.
  CollectResult values = ProcessPercent(*FreshTable(FixtureHost("proc-processes")));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values),
            (std::vector<Row>{{"sys.host.process.count.percent", 10.0, ""}, {"sys.host.process.count", 12, ""}}));
}

// Unlike a single vanished process, a bad pid_max leaves nothing to divide by, so even the plain
// count is withheld. Each case spoils a copy of its own, so damage does not carry over.
TEST(ProcessPercent, UnreadableInputsSendNothing) {
  struct Case {
    const char* what;
    std::function<void(const ProcCopy&)> spoil;
    const char* log;
  } cases[] = {
      {"pid_max not a number", [](const ProcCopy& c) { c.write("sys/kernel/pid_max", "lots\n"); },
       "strconv.ParseUint: parsing \"lots\": invalid syntax"},
      {"pid_max zero", [](const ProcCopy& c) { c.write("sys/kernel/pid_max", "0\n"); }, "pid_max is 0"},
      {"pid_max missing", [](const ProcCopy& c) { std::filesystem::remove(c.root / "proc/sys/kernel/pid_max"); },
       "pid_max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcCopy copy;
    c.spoil(copy);
    LogReader logs;
    EXPECT_FALSE(ProcessPercent(*FreshTable(copy.paths())).has_value());
    EXPECT_TRUE(logs.Contains("[funcs][ProcessPercent] get process percent failed:")) << logs.Text();
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
  }
  EXPECT_FALSE(ProcessPercent(*FreshTable(FixtureHost("no-such-tree"))).has_value());
}

// A process that ends between the listing of the process directory and the
// read of its stat has no threads left to count: it is left out, the others
// counted, and nothing fails.
TEST(ProcessPercent, AProcessEndedMidCycleIsLeftOut) {
  ProcCopy copy;
  std::filesystem::remove(copy.root / "proc/120/stat");  // listed, then gone
  LogReader logs;
  CollectResult values = ProcessPercent(*FreshTable(copy.paths()));
  ASSERT_TRUE(values.has_value()) << logs.Text();
  // Process 120 is the one with three threads: 12 - 3 = 9, and 9 of 120 is 7.5 %.
  EXPECT_EQ(Rows(*values),
            (std::vector<Row>{{"sys.host.process.count.percent", 7.5, ""}, {"sys.host.process.count", 9, ""}}));
  // ProcessStatus treats the same missing stat file differently and does log an error for it.
  EXPECT_FALSE(logs.Contains("[ERROR]")) << logs.Text();
}

// The threads each process states add up to the task directories' entries:
// 3276 of a pid space of 32768 are 10 %.
TEST(ProcessPercent, ThreadsOfEveryProcessAgainstPidMax) {
  ProcCopy copy;
  copy.write("sys/kernel/pid_max", "32768\n");
  // 3267 is the twentieth stat field, the thread count. The other nine processes have one thread
  // each, so the sum is 3276, and 3276 / 32768 = 9.998 % rounds to 10.0. The task directory is
  // left as it was, so the count must follow stat.
  copy.write("120/stat", "120 (java) S 1 120 120 0 -1 0 0 0 0 0 5 5 0 0 20 0 3267 0 1 1000 100 0\n");
  CollectResult values = ProcessPercent(*FreshTable(copy.paths()));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values),
            (std::vector<Row>{{"sys.host.process.count.percent", 10.0, ""}, {"sys.host.process.count", 3276, ""}}));
}

// Kernel threads are told by their parent being 2, so process 2 itself, with parent 0, is still
// counted under S.
TEST(ProcessStatus, CountsStatesWithoutKernelThreads) {
  // R: 110; D: 130; S: 1, 2 (parent 0), 100, 120, 140; Z: 150; the two I
  // threads have parent 2.
  CollectResult values = ProcessStatus(*FreshTable(FixtureHost("proc-processes")));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.process.count.status.r", 1, ""},
                                             {"sys.host.process.count.status.d", 1, ""},
                                             {"sys.host.process.count.status.s", 5, ""},
                                             {"sys.host.process.count.status.z", 1, ""}}));
}

TEST(ProcessStatus, AnUnreadableStateIsLoggedAndNotCounted) {
  ProcCopy copy;
  // 150 was the only Z and 110 the only R, so both rows drop to 0 but are still sent.
  copy.write("150/stat", "150 (defunct) \n");  // empty state text
  std::filesystem::remove(copy.root / "proc/110/stat");
  LogReader logs;
  CollectResult values = ProcessStatus(*FreshTable(copy.paths()));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.process.count.status.r", 0, ""},
                                             {"sys.host.process.count.status.d", 1, ""},
                                             {"sys.host.process.count.status.s", 5, ""},
                                             {"sys.host.process.count.status.z", 0, ""}}));
  // One line for each of the two spoiled processes; neither stops the others from being counted.
  EXPECT_EQ(logs.Count("[ERROR][processStatus] get process status failed, err: "), 2) << logs.Text();
}

// Failing to list processes at all gives no value, where a failure on one process only lowers a
// count.
TEST(ProcessStatus, NoProcessListSendsNothing) {
  LogReader logs;
  EXPECT_FALSE(ProcessStatus(*FreshTable(FixtureHost("no-such-tree"))).has_value());
  EXPECT_TRUE(logs.Contains("[ERROR][ProcessStatus] get all process info failed, err: ")) << logs.Text();
}

TEST(ProcessStatus, ReadsThisHost) {
  CollectResult values = ProcessStatus(*FreshTable(sys::HostPaths{}));
  ASSERT_TRUE(values.has_value());
  // A state without processes still has its row, so the size is fixed whatever runs here.
  EXPECT_EQ(values->size(), 4u);
}

}  // namespace
}  // namespace agent::funcs
