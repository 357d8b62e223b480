// The busiest-process ranking on a process tree of the test's own, read twice
// with a fake clock between the readings; the parsers of the status and
// passwd texts; the descriptor counter on a directory tree.

#include "sys/top.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "funcs/top.h"
#include "proto/orvane3.pb.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::sys {
namespace {

using agent::testing::FakeClock;
using agent::testing::LogReader;

// 100 clock ticks a second and 4096-byte pages, handed to Top() directly so that the expected
// shares do not hang on the machine: 500 ticks are 5 s, 256 pages are 1 MiB.
constexpr ProcUnits kUnits{100, 4096};
constexpr uint64_t kBootTime = 1'700'000'000;

// What put() writes for one process. The times are in ticks, and startTicks counts from boot, so 0
// is a process as old as the system. The default 256 pages are 0.097656 % of the tree's memory.
// fds is the number of descriptor files alone; the counter reports two more.
struct Proc {
  int32_t pid;
  std::string comm;
  uint64_t utime;
  uint64_t stime;
  uint64_t startTicks = 0;
  uint64_t rssPages = 256;
  uint32_t uid = 0;
  int fds = 0;
};

// Owns a directory of its own and deletes it at the end, so it must outlive the tables that read
// it.
class ProcTree {
 public:
  ProcTree() {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc");
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "proc/stat") << "cpu 1 2 3 4\nbtime " << kBootTime << "\n";
    std::ofstream(root_ / "proc/meminfo") << "MemTotal: 1048576 kB\n";
    // The line without colons must not keep the one after it from being read: uid 1000 gets its
    // name there, 17 characters long so that it has to be cut.
    std::ofstream(root_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                        << "broken line\n"
                                        << "averyverylongname:x:1000:1000::/home/a:/bin/sh\n";
  }
  ~ProcTree() { std::filesystem::remove_all(root_); }
  HostPaths paths() const { return {(root_ / "proc").string(), "/sys", root_.string()}; }
  std::filesystem::path root() const { return root_; }

  // Writes the process new or over its former files, which is how a test moves its counters on.
  // Descriptor files are only added: a second put with a smaller fds leaves the former ones in
  // place.
  void put(const Proc& p) {
    const std::filesystem::path dir = root_ / "proc" / std::to_string(p.pid);
    std::filesystem::create_directories(dir / "fd");
    // Laid out as proc(5) numbers the fields: utime and stime are the 14th and 15th, the start
    // time the 22nd, the resident pages the 24th. A value added or dropped in between shifts those
    // behind it.
    std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") S 1 1 1 0 -1 0 0 0 0 0 " << p.utime << " " << p.stime
                                << " 0 0 20 0 1 0 " << p.startTicks << " 1000000 " << p.rssPages << " 0\n";
    std::ofstream(dir / "cmdline") << p.comm;
    std::ofstream(dir / "status") << "Name:\t" << p.comm << "\nUid:\t" << p.uid << "\t" << p.uid << "\t" << p.uid
                                  << "\t" << p.uid << "\n";
    for (int i = 0; i < p.fds; ++i) std::ofstream(dir / "fd" / std::to_string(i));
  }

 private:
  static inline int n_ = 0;
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("top-tree-" + std::to_string(::getpid()) + "-" + std::to_string(++n_));
};

// std::to_string prints six decimals, so shares are compared as rounded text: 512 pages are 2 MiB
// of 1024, or 0.1953125 %, and read 0.195312.
std::vector<std::string> describe(const std::vector<TopUsage>& usages) {
  std::vector<std::string> out;
  for (const TopUsage& u : usages) {
    out.push_back(std::to_string(u.Pid) + " " + u.Process + " " + u.User + " cpu " + std::to_string(u.Cpu) + " mem " +
                  std::to_string(u.Mem) + " files " + std::to_string(u.File));
  }
  return out;
}

// Two readings 10 s apart: CPU use is the ticks between them over those 10 s;
// top's own line is left out; equal shares go by ascending pid.
TEST(Top, RanksByCpuBetweenTwoReadings) {
  ProcTree tree;
  FakeClock clock;
  clock.SetWallSeconds(kBootTime + 1000);
  const std::vector<Proc> before = {
      {10, "idle-a", 50, 50}, {11, "busy", 1000, 0, 0, 512, 0, 3}, {12, "some", 0, 0},   {13, "top", 0, 0},
      {14, "idle-b", 7, 0},   {15, "Web Content", 0, 0, 0, 256, 1000},                      {16, "idle-c", 0, 0},
      {17, "stranger", 0, 0, 0, 256, 4242},
  };
  for (const Proc& p : before) tree.put(p);
  ProcessTable table(tree.paths(), clock, std::chrono::seconds(5));
  // Makes the earlier reading. Without this call before the files change, the next one would have
  // no Before, and the shares would be taken over each process's life.
  ASSERT_TRUE(table.Current().ok());

  clock.Advance(std::chrono::seconds(10));
  // busy +500 ticks (50 %), Web Content +200 (20 %), some +100 (10 %), top
  // +900 (left out), stranger +10 (1 %); the idle ones none.
  tree.put({11, "busy", 1400, 100, 0, 512, 0, 3});
  tree.put({15, "Web Content", 150, 50, 0, 256, 1000});
  tree.put({12, "some", 60, 40});
  tree.put({13, "top", 900, 0});
  tree.put({17, "stranger", 10, 0, 0, 256, 4242});
  Result<ProcessReading> reading = table.Current();
  ASSERT_TRUE(reading.ok());
  ASSERT_NE(reading.value().Before, nullptr);

  // Five places are filled: four processes used CPU, and of the three idle ones at 0 % pid 10
  // takes the last place ahead of 14 and 16. Uid 4242 has no passwd line and shows as its number;
  // of "Web Content" only the first word is kept.
  Result<std::vector<TopUsage>> top = Top(reading.value(), tree.paths(), ProcFdCounter(tree.paths().procfs), kUnits);
  ASSERT_TRUE(top.ok()) << top.error().message;
  // Memory: pages × 4096 of 1 GiB.
  EXPECT_EQ(describe(top.value()), (std::vector<std::string>{
                                       "11 busy root cpu 50.000000 mem 0.195312 files 5.000000",
                                       "15 Web averyve+ cpu 20.000000 mem 0.097656 files 2.000000",
                                       "12 some root cpu 10.000000 mem 0.097656 files 2.000000",
                                       "17 stranger 4242 cpu 1.000000 mem 0.097656 files 2.000000",
                                       "10 idle-a root cpu 0.000000 mem 0.097656 files 2.000000",
                                   }));
}

// Without an earlier reading of the same process (the first cycle, a new pid,
// or a pid reused by a process started since) the share is over its life.
TEST(Top, AProcessWithoutAnEarlierReadingIsMeasuredOverItsLife) {
  ProcTree tree;
  FakeClock clock;
  clock.SetWallSeconds(kBootTime + 100);
  tree.put({20, "old", 1000, 0, 0});  // 10 s of CPU in 100 s of life
  ProcessTable table(tree.paths(), clock, std::chrono::seconds(5));
  Result<ProcessReading> first = table.Current();
  ASSERT_TRUE(first.ok());
  Result<std::vector<TopUsage>> top = Top(first.value(), tree.paths(), ProcFdCounter(tree.paths().procfs), kUnits);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top.value().size(), 1u);
  EXPECT_DOUBLE_EQ(top.value()[0].Cpu, 10.0);

  clock.Advance(std::chrono::seconds(10));
  // The ticks fall from 1000 to 400 while the start moves from 0 to 9000, which marks another
  // process under the same pid. 400 ticks are 4 s, and over 20 s of life that is 20 %.
  tree.put({20, "reused", 400, 0, 9000});  // started 20 s ago, at tick 9000 of 110 s
  tree.put({21, "new", 200, 100, 10000});  // started 10 s ago: 30 %
  Result<ProcessReading> second = table.Current();
  ASSERT_TRUE(second.ok());
  top = Top(second.value(), tree.paths(), ProcFdCounter(tree.paths().procfs), kUnits);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top.value().size(), 2u);
  EXPECT_EQ(top.value()[0].Pid, 21u);
  EXPECT_DOUBLE_EQ(top.value()[0].Cpu, 30.0);
  EXPECT_EQ(top.value()[1].Pid, 20u);
  EXPECT_DOUBLE_EQ(top.value()[1].Cpu, 20.0);  // not the 0 of ticks gone back
}

// A process whose status cannot be read loses its place, as a line whose
// numbers top could not give; the next one does not take it.
TEST(Top, AnUnreadableStatusDropsThatProcess) {
  ProcTree tree;
  FakeClock clock;
  clock.SetWallSeconds(kBootTime + 100);
  // All are idle, so the ranking goes by pid and its five places fall to 30 through 34. Losing 31
  // and 32 must leave three lines, with 35 and 36 still out.
  for (int32_t pid = 30; pid < 37; ++pid) tree.put({pid, "p" + std::to_string(pid), 0, 0});
  std::filesystem::remove(tree.root() / "proc/31/status");
  // Opening the stream truncates the good file put() wrote. The new text can be read but holds no
  // uid number, and it has to be logged just as the missing file is.
  std::ofstream(tree.root() / "proc/32/status") << "Name:\tp32\nUid:\tnobody\n";
  ProcessTable table(tree.paths(), clock, std::chrono::seconds(5));
  Result<ProcessReading> reading = table.Current();
  ASSERT_TRUE(reading.ok());
  LogReader log;
  Result<std::vector<TopUsage>> top = Top(reading.value(), tree.paths(), ProcFdCounter(tree.paths().procfs), kUnits);
  ASSERT_TRUE(top.ok());
  std::vector<uint32_t> pids;
  for (const TopUsage& u : top.value()) pids.push_back(u.Pid);
  EXPECT_EQ(pids, (std::vector<uint32_t>{30, 33, 34}));
  EXPECT_TRUE(log.Contains("[sys][Top] read " + tree.paths().procfs + "/31/status failed, error:")) << log.Text();
  EXPECT_TRUE(log.Contains("[sys][Top] read " + tree.paths().procfs + "/32/status failed, error:")) << log.Text();
}

TEST(TopCollector, ValuesPerProcessOrNoListWhenNothingCanBeRanked) {
  ProcTree tree;
  FakeClock clock;
  clock.SetWallSeconds(kBootTime + 100);
  {
    ProcessTable empty(tree.paths(), clock, std::chrono::seconds(5));
    EXPECT_EQ(funcs::Top(empty, ProcFdCounter(tree.paths().procfs)), std::nullopt);
  }
  tree.put({40, "worker", 100, 0, 0, 256, 0, 1});
  {
    ProcessTable table(tree.paths(), clock, std::chrono::seconds(5));
    funcs::CollectResult values = funcs::Top(table, ProcFdCounter(tree.paths().procfs));
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 3u);
    EXPECT_EQ((*values)[0]->metric(), "sys.host.topprocess.cpu.usage");
    EXPECT_EQ((*values)[0]->tags(), "pid=40,process=worker,user=root");
    EXPECT_EQ((*values)[1]->metric(), "sys.host.topprocess.memory.usage");
    EXPECT_EQ((*values)[2]->metric(), "sys.host.topprocess.open.file");
    // One descriptor file plus "." and "..". This number does not depend on the tick rate or the
    // page size, which funcs::Top is not given.
    EXPECT_EQ((*values)[2]->value(), 3);
  }
  // The worker is still there, but without the memory total no memory share can be worked out, and
  // the whole list is given up rather than sent in part.
  std::filesystem::remove(tree.root() / "proc/meminfo");
  {
    ProcessTable table(tree.paths(), clock, std::chrono::seconds(5));
    LogReader log;
    EXPECT_EQ(funcs::Top(table, ProcFdCounter(tree.paths().procfs)), std::nullopt);
    EXPECT_TRUE(log.Contains("[funcs][Top] get top5 info failed:")) << log.Text();
  }
  {
    ProcessTable missing(HostPaths{"/no/such/proc", "/sys", "/"}, clock, std::chrono::seconds(5));
    LogReader log;
    EXPECT_EQ(funcs::Top(missing, ProcFdCounter("/no/such/proc")), std::nullopt);
    EXPECT_TRUE(log.Contains("[funcs][Top] get top5 info failed:")) << log.Text();
  }
}

TEST(ParseStatusEffectiveUid, TheSecondUidNumber) {
  struct Case {
    const char* text;
    // Wider than a uid, so that -1 cannot collide with one. 99999999999 is above the 32-bit limit
    // of 4294967295 and must be refused, not cut down.
    int64_t want;  // -1: an error
  } cases[] = {
      {"Name:\tx\nUid:\t1000\t0\t0\t0\n", 0},
      {"Uid:\t5 7 7 7", 7},
      {"Name:\tx\n", -1},
      {"Uid:\t5\n", -1},
      {"Uid:\t5 x 5 5\n", -1},
      {"Uid:\t5 99999999999 5 5\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    Result<uint32_t> uid = ParseStatusEffectiveUid(c.text);
    EXPECT_EQ(uid.ok() ? static_cast<int64_t>(uid.value()) : -1, c.want) << c.text;
  }
}

TEST(ParsePasswd, NamesByUidSkippingBadLines) {
  // Dropped are the lines that are empty, have no colon, have an empty name, have a uid that is no
  // number or exceeds 32 bits, or end before the uid. The last line has no line end and still
  // counts.
  const auto users = ParsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "\n"
      "nocolons\n"
      ":x:5:5::/:/bin/sh\n"
      "bad:x:five:5::/:/bin/sh\n"
      "huge:x:99999999999:5::/:/bin/sh\n"
      "short:x\n"
      "daemon:x:1:1::/:/usr/sbin/nologin");
  EXPECT_EQ(users, (std::vector<std::pair<uint32_t, std::string>>{{0, "root"}, {1, "daemon"}}));
}

TEST(TopUserColumn, LongNamesCutAsTopCutsThem) {
  EXPECT_EQ(TopUserColumn("root"), "root");
  EXPECT_EQ(TopUserColumn("eightchr"), "eightchr");
  EXPECT_EQ(TopUserColumn("ninechars"), "ninecha+");
}

// The same count as "ls -f /proc/PID/fd/|wc -l": every entry with "." and
// "..", and 0 where ls would print nothing.
TEST(ProcFdCounter, CountsLikeListingTheDirectory) {
  const std::string root = ::testing::TempDir() + "/top_fd_" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/proc/4242/fd");
  std::filesystem::create_directories(root + "/proc/4243/fd");
  // An empty pid joined into the path would give proc//fd, which is this directory. With one file
  // in it the count would be 3 instead of the 0 that is wanted.
  std::filesystem::create_directories(root + "/proc/fd");
  for (const char* fd : {"0", "1", "2"}) std::ofstream(root + "/proc/4242/fd/" + fd);
  std::ofstream(root + "/proc/fd/0");
  const FdCounter count = ProcFdCounter(root + "/proc");
  struct Case {
    const char* pid;
    int64_t want;
  };
  const Case cases[] = {{"4242", 5}, {"4243", 2}, {"4244", 0}, {"", 0}, {"../4242", 0}, {"42x", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(count(c.pid), c.want) << "pid \"" << c.pid << "\"";
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agent::sys
