/*
 * Tests how a mounted cpu cgroup is found and how the running process is put into it. FakeHost
 * supplies a made-up mount table in a temporary directory, findCGroupsMountPoint turns it into a
 * group directory, a weight file and a weight, and StartCGroup acts on that by writing files. The
 * tables given to StartCGroup place their mounts with "@", so its writes stay below the temporary
 * directory. A test sets the mounts and makes the group directory before the call, then compares
 * printed text, files and log lines.
 */
#include "cgroup/cgroup.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_reader.h"
#include "support/subprocess.h"

namespace agent::cgroup {
namespace {

using agent::testing::FakeClock;
using agent::testing::LogReader;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;

// A host whose procfs and cgroup mounts live in one temporary directory: the
// mount table names mount points below it.
class FakeHost {
 public:
  // Makes proc/self but no mounts file in it. SetMounts needs the directory to write into, and a
  // host on which SetMounts was not called stands for an unreadable mount table.
  FakeHost() {
    std::filesystem::create_directories(dir_.Join("proc/self"));
    paths_.procfs = dir_.Join("proc");
  }
  // `table` with every "@" replaced by the temporary directory.
  void SetMounts(std::string table) const {
    // The search resumes behind the inserted path. If the temporary directory's own name held an
    // "@", searching from the same place would expand it again without end.
    for (size_t at = table.find('@'); at != std::string::npos; at = table.find('@', at)) {
      table.replace(at, 1, dir_.path());
      at += dir_.path().size();
    }
    WriteFile(dir_.Join("proc/self/mounts"), table);
  }
  std::string MakeDir(const std::string& rel) const {
    std::filesystem::create_directories(dir_.Join(rel));
    return dir_.Join(rel);
  }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }
  const sys::HostPaths& Paths() const { return paths_; }

 private:
  TempDir dir_;
  sys::HostPaths paths_;
};

int CountErrorLines(const LogReader& logs) { return logs.Count("[ERROR]"); }

// The expected weights fit 1 + (shares - 2) * 9999 / 262142 in integer division: 110 shares give 1
// + 1079892 / 262142 = 1 + 4 = 5, and 1024 give 1 + 38 = 39. In that form the product for 262144
// shares is 2621157858, more than a 32-bit int holds.
TEST(SharesToWeight, MapsTheSharesRangeOntoTheWeightRange) {
  const struct {
    int shares;
    int weight;
  } cases[] = {{2, 1}, {110, 5}, {1024, 39}, {262144, 10000}};
  for (const auto& c : cases) {
    EXPECT_EQ(SharesToWeight(c.shares), c.weight) << c.shares;
  }
}

TEST(SetCGroupSwitch, RecordsTheReleaseOrLogsTheFailure) {
  // Without a second argument the release depends on the machine running the test, so the check is
  // just that something was recorded.
  sys::KernelRelease fromHost;
  SetCGroupSwitch(fromHost);
  EXPECT_FALSE(fromHost.Get().empty());

  sys::KernelRelease given;
  SetCGroupSwitch(given, std::string("6.1.0-18-amd64"));
  EXPECT_EQ(given.Get(), "6.1.0-18-amd64");

  LogReader logs;
  // A failure leaves the release empty, and the log line is the one sign of what went wrong.
  sys::KernelRelease failed;
  SetCGroupSwitch(failed, Error{"Operation not permitted"});
  EXPECT_EQ(failed.Get(), "");
  EXPECT_TRUE(logs.Contains("[ERROR][cgroup][SetCGroupSwitch] Get uname info error: Operation not permitted"));
}

TEST(FindCGroupsMountPoint, TakesTheFirstVersionOneMountOrAPreparedUnifiedGroup) {
  // For a version one mount the last path component is replaced by "cpu": a first mount at
  // /sys/fs/cgroup/systemd or /sys/fs/cgroup/cpu,cpuacct gives /sys/fs/cgroup/cpu/orvane3_agent.
  // The type must match exactly, so "cgroupfs" and "Cgroup" do not count. Two blanks in a row make
  // an empty field, which pushes the type out of third place and the line is passed over.
  const struct {
    const char* name;
    const char* table;
    const char* unifiedGroup;  // made under the temporary directory before the look-up; nullptr: none
    const char* dir;           // nullptr: "cgroup arm is not mount"
    const char* weightFile;
    const char* weight;
  } cases[] = {
      {"one v1 mount", "cgroup /cgroup/cpu cgroup rw,cpu 0 0\n", nullptr, "/cgroup/cpu/orvane3_agent",
       "/cgroup/cpu/orvane3_agent/cpu.shares", "110"},
      {"first v1 mount counts",
       "proc /proc proc rw 0 0\n"
       "cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n"
       "cgroup /other/memory cgroup rw,memory 0 0\n",
       nullptr, "/sys/fs/cgroup/cpu/orvane3_agent", "/sys/fs/cgroup/cpu/orvane3_agent/cpu.shares", "110"},
      {"v1 wins over an earlier unified mount",
       "cgroup2 @/unified cgroup2 rw 0 0\ncgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw 0 0", "unified/orvane3_agent",
       "/sys/fs/cgroup/cpu/orvane3_agent", "/sys/fs/cgroup/cpu/orvane3_agent/cpu.shares", "110"},
      {"unified only, group prepared", "sysfs /sys sysfs rw 0 0\ncgroup2 @/fs cgroup2 rw,nsdelegate 0 0\n",
       "fs/orvane3_agent", "@/fs/orvane3_agent", "@/fs/orvane3_agent/cpu.weight", "5"},
      {"unified only, no group", "cgroup2 @/fs cgroup2 rw 0 0\n", nullptr, nullptr, nullptr, nullptr},
      {"no cgroup at all", "proc /proc proc rw 0 0\n", nullptr, nullptr, nullptr, nullptr},
      {"empty table", "", nullptr, nullptr, nullptr, nullptr},
      {"short and look-alike lines", "cgroup\ncgroup /a\ncgroupfs /x/y cgroupfs rw 0 0\nnone /x/y Cgroup rw 0 0\n",
       nullptr, nullptr, nullptr, nullptr},
      {"fields split at single blanks", "cgroup  /x/cpu cgroup rw 0 0\n", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetMounts(c.table);
    // A unified mount is accepted only if its group directory already exists, so it has to be made
    // before the look-up. The version one rows make no such directory and still succeed.
    if (c.unifiedGroup != nullptr) {
      host.MakeDir(c.unifiedGroup);
    }
    // Drops both characters of a leading "@/", because Join("") has to end in the slash already:
    // "@/fs/orvane3_agent" becomes the temporary directory plus "fs/orvane3_agent". Text without a
    // leading "@" passes unchanged.
    auto expand = [&](std::string text) { return text.rfind('@', 0) == 0 ? host.Join("") + text.substr(2) : text; };
    Result<ArmCpuGroup> group = findCGroupsMountPoint(host.Paths());
    if (c.dir == nullptr) {
      ASSERT_FALSE(group.ok());
      EXPECT_EQ(group.error().message, "cgroup arm is not mount");
      continue;
    }
    ASSERT_TRUE(group.ok()) << group.error().message;
    EXPECT_EQ(group.value().CGroupDirArmCpu, expand(c.dir));
    EXPECT_EQ(group.value().CGroupDirArmCpuShare, expand(c.weightFile));
    EXPECT_EQ(group.value().weight, c.weight);
  }
}

TEST(FindCGroupsMountPoint, UnreadableMountTableIsLoggedAndReturned) {
  LogReader logs;
  // SetMounts is left out on purpose, so opening the table fails. The log names /proc/self/mounts
  // literally, although the file looked for lies under the temporary directory.
  FakeHost host;
  Result<ArmCpuGroup> group = findCGroupsMountPoint(host.Paths());
  ASSERT_FALSE(group.ok());
  EXPECT_NE(group.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(
      logs.Contains("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: " + group.error().message));
}

// What one StartCGroup call leaves behind apart from files and logs: the text it printed and the
// pauses it asked of the clock.
struct StartRun {
  std::string out;
  std::vector<std::chrono::nanoseconds> pauses;
};

// Clock and stream are new for each call, so output and pauses belong to that one run.
StartRun RunStart(const FakeHost& host) {
  FakeClock clock;
  std::ostringstream out;
  StartCGroup(host.Paths(), clock, out);
  return {out.str(), clock.Sleeps()};
}

TEST(StartCGroup, VersionOneGroupGetsTheShareAndTheWholeProcess) {
  LogReader logs;
  FakeHost host;
  host.SetMounts("cgroup @/cgroup/cpu cgroup rw,cpu 0 0\n");
  // StartCGroup does not create the group directory. The weight and membership files are absent
  // here, so its writes have to create them, whereas in a real cgroup the kernel provides them.
  const std::string dir = host.MakeDir("cgroup/cpu/orvane3_agent");
  const std::string pid = std::to_string(::getpid());

  StartRun run = RunStart(host);

  EXPECT_EQ(run.out, dir + "/cpu.shares\nadd " + pid + "\n");
  EXPECT_EQ(run.pauses, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  EXPECT_EQ(ReadFile(dir + "/cpu.shares"), "110");
  EXPECT_EQ(ReadFile(dir + "/cgroup.procs"), pid);
  // Writing a pid to cgroup.procs moves all threads of the process, while tasks would move a
  // single thread. The absence of tasks shows that the first way was taken.
  EXPECT_FALSE(std::filesystem::exists(dir + "/tasks"));
  EXPECT_EQ(CountErrorLines(logs), 0) << logs.Text();
}

TEST(StartCGroup, UnifiedGroupGetsTheEquivalentWeight) {
  LogReader logs;
  FakeHost host;
  host.SetMounts("cgroup2 @/fs cgroup2 rw,nsdelegate 0 0\n");
  const std::string dir = host.MakeDir("fs/orvane3_agent");
  const std::string pid = std::to_string(::getpid());

  StartRun run = RunStart(host);

  EXPECT_EQ(run.out, dir + "/cpu.weight\nadd " + pid + "\n");
  // 5 is the weight that SharesToWeight gives for the 110 shares of a version one group.
  EXPECT_EQ(ReadFile(dir + "/cpu.weight"), "5");
  EXPECT_EQ(ReadFile(dir + "/cgroup.procs"), pid);
  EXPECT_EQ(CountErrorLines(logs), 0) << logs.Text();
}

TEST(StartCGroup, ReplacesAnEarlierWeight) {
  FakeHost host;
  host.SetMounts("cgroup @/cgroup/cpu cgroup rw,cpu 0 0\n");
  const std::string dir = host.MakeDir("cgroup/cpu/orvane3_agent");
  // The old text is longer than the new one, so a write that did not truncate would leave "1104\n"
  // instead of "110".
  WriteFile(dir + "/cpu.shares", "1024\n");

  RunStart(host);

  EXPECT_EQ(ReadFile(dir + "/cpu.shares"), "110");
}

TEST(StartCGroup, AbsentGroupDirectoryPrintsThePathAndLogsOnce) {
  LogReader logs;
  FakeHost host;
  host.SetMounts("cgroup @/cgroup/cpu cgroup rw,cpu 0 0\n");

  // The group directory was not made. The version one look-up does not notice, so the path is
  // printed and the failure first shows when cpu.shares is opened. No "add" line follows: a failed
  // weight ends the start before the process is moved.
  StartRun run = RunStart(host);

  const std::string shares = host.Join("cgroup/cpu/orvane3_agent/cpu.shares");
  EXPECT_EQ(run.out, shares + "\n");
  EXPECT_EQ(CountErrorLines(logs), 1) << logs.Text();
  EXPECT_TRUE(logs.Contains("[ERROR][cgroup][StartCGroup] failed to set cgroups cpu.shares, open " + shares +
                            ": No such file or directory"))
      << logs.Text();
}

TEST(StartCGroup, NoUsableMountPrintsNothingAndLogs) {
  LogReader logs;
  FakeHost host;
  // A unified mount without a prepared group counts as no mount. The single error comes from
  // StartCGroup; the look-up logs an unreadable table but not this case.
  host.SetMounts("cgroup2 @/fs cgroup2 rw 0 0\n");

  StartRun run = RunStart(host);

  EXPECT_EQ(run.out, "");
  EXPECT_EQ(CountErrorLines(logs), 1) << logs.Text();
  EXPECT_TRUE(logs.Contains("[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount"));
}

TEST(StartCGroup, FailedMoveIsLoggedAfterTheAddLine) {
  LogReader logs;
  FakeHost host;
  host.SetMounts("cgroup @/cgroup/cpu cgroup rw,cpu 0 0\n");
  const std::string dir = host.MakeDir("cgroup/cpu/orvane3_agent");
  // A directory in place of the membership file: the write fails even as root.
  host.MakeDir("cgroup/cpu/orvane3_agent/cgroup.procs");

  StartRun run = RunStart(host);

  // The "add" line is printed before the membership write is tried, so its presence does not prove
  // that the process was moved.
  EXPECT_EQ(run.out, dir + "/cpu.shares\nadd " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(CountErrorLines(logs), 1) << logs.Text();
  EXPECT_TRUE(
      logs.Contains("[ERROR][cgroup][AddTask] failed to add cpu tasks, open " + dir + "/cgroup.procs: Is a directory"))
      << logs.Text();
}

}  // namespace
}  // namespace agent::cgroup
