/*
 * Checks the disk capacity collector without touching real mounts: the mount table comes from a
 * fixture tree, and the statfs figures from an in-memory fake that can hang on one path. A test
 * wraps the fake in a StatfsGuard, gives that to a DfCollector, runs DfMetrics, and checks the
 * returned rows, the log lines or the rendered gauges. The guard outlives a single run and can
 * serve several collectors, which the test of the hanging mount depends on. BuildDeviceUsage is
 * tested on its own, including zero, inconsistent and overflowing figures.
 */
#include "funcs/df.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "filesys_lists.h"
#include "funcs/metric_rows.h"
#include "metrics/gauges.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::Filesys;
using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::Lists;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;
using agent::testing::WaitUntil;

constexpr char kTree[] = "proc-mounts-typical";
// Long enough that no run times out, so results do not depend on how soon a statfs thread is
// scheduled.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

// The path the collector must hand to statfs: host root first, then the mount point. The fake's
// map is keyed by these strings, so a call without the prefix finds no entry.
std::string Root(const std::string& mountPoint = "") { return FixturePath(kTree) + mountPoint; }

config::GlobalConfig WithFilesys(std::optional<config::FileSysSection> filesys) {
  config::GlobalConfig cfg;
  cfg.collector = config::CollectorSection{};
  cfg.collector->filesys = std::move(filesys);
  return cfg;
}

// ext4 "/" and the escaped usb mount, the two tmpfs, the read-only vfat
// "/boot" and the NFS export of the fixture table.
config::FileSysSection Typical() { return Filesys(Lists({"ext4", "tmpfs", "vfat", "nfs"})); }

// The figures statfs gives for the paths below the fixture root, with "/mnt/nfs"
// hanging while `hang` holds; other paths do not exist. Shared with the
// statfs threads, which may outlive the test body.
struct FakeHost {
  std::map<std::string, sys::FsStats> stats;
  std::mutex mu;
  std::condition_variable released;
  bool hang = false;
  // Atomic because statfs threads increment it while the test body polls it.
  std::atomic<int> nfsCalls{0};

  // Clears the flag under the mutex the waiter holds while checking its condition, so the wake-up
  // cannot fall between that check and the wait.
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hang = false;
    released.notify_all();
  }
};

// "/dev/shm" has no entry, so its statfs fails. "/run" has zero blocks, so it is dropped without a
// log line. "/boot" has zero inodes, which removes its inode rows and its gauges.
std::shared_ptr<FakeHost> TypicalHost() {
  auto host = std::make_shared<FakeHost>();
  // The worked example: 1000 blocks, 100 free, 50 of them for users.
  host->stats[Root()] = {.blocks = 1000, .bfree = 100, .bavail = 50, .frsize = 4096, .files = 1000, .ffree = 250};
  host->stats[Root("/run")] = {.blocks = 0, .bfree = 0, .bavail = 0, .frsize = 4096, .files = 10, .ffree = 5};
  host->stats[Root("/boot")] = {.blocks = 200, .bfree = 50, .bavail = 50, .frsize = 1024, .files = 0, .ffree = 0};
  host->stats[Root("/mnt/nfs")] = {.blocks = 2, .bfree = 1, .bavail = 1, .frsize = 1 << 20, .files = 10, .ffree = 10};
  host->stats[Root("/mnt/usb disk")] = {.blocks = 100, .bfree = 0, .bavail = 0, .frsize = 512, .files = 5, .ffree = 0};
  return host;
}

// The lambda owns a share of the host, so a call still blocked in a thread keeps the map, mutex
// and condition variable alive after the test body has dropped its pointer.
sys::StatFsFn StatFsOf(std::shared_ptr<FakeHost> host) {
  return [host](const std::string& path) -> Result<sys::FsStats> {
    if (path == Root("/mnt/nfs")) {
      // Counted before the wait, so a test can see that a call has started while it still hangs.
      ++host->nfsCalls;
      std::unique_lock<std::mutex> lock(host->mu);
      // The predicate is also checked before sleeping, so the call passes straight through when
      // nothing hangs.
      host->released.wait(lock, [&] { return !host->hang; });
    }
    auto it = host->stats.find(path);
    if (it == host->stats.end()) {
      return Error{"statfs " + path + ": No such file or directory"};
    }
    return it->second;
  };
}

std::string Exposition(metrics::Gauges& gauges) {
  return prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
}

// 1000 blocks less 100 free leaves 900 used: 900 * 4096 = 3686400 bytes. Free counts only the 50
// blocks open to users: 50 * 4096 = 204800. The used share is 900 / (900 + 50) = 94.7 %, not 900 /
// 1000, and rows carry one decimal.
const std::vector<Row> kRootRows = {
    {"sys.host.disk.df.used", 3686400, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.df.free", 204800, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.df.used.percent", 94.7, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.df.free.percent", 5.3, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.fs.ro", 0, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.inodes.used", 750, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.inodes.free", 250, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.inodes.used.percent", 75, "device=/dev/sda1,mount=/"},
    {"sys.host.disk.inodes.free.percent", 25, "device=/dev/sda1,mount=/"},
};
// 150 of 200 blocks are used: 150 * 1024 = 153600 bytes. There are five rows instead of nine
// because a filesystem with zero inodes gets no inode rows.
const std::vector<Row> kBootRows = {
    {"sys.host.disk.df.used", 153600, "device=/dev/sda2,mount=/boot"},
    {"sys.host.disk.df.free", 51200, "device=/dev/sda2,mount=/boot"},
    {"sys.host.disk.df.used.percent", 75, "device=/dev/sda2,mount=/boot"},
    {"sys.host.disk.df.free.percent", 25, "device=/dev/sda2,mount=/boot"},
    {"sys.host.disk.fs.ro", 1, "device=/dev/sda2,mount=/boot"},
};
const std::vector<Row> kNfsRows = {
    {"sys.host.disk.df.used", 1048576, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.df.free", 1048576, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.df.used.percent", 50, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.df.free.percent", 50, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.fs.ro", 0, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.inodes.used", 0, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.inodes.free", 10, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.inodes.used.percent", 0, "device=nfs.example:/export,mount=/mnt/nfs"},
    {"sys.host.disk.inodes.free.percent", 100, "device=nfs.example:/export,mount=/mnt/nfs"},
};
// The tag keeps the escape `\040` as the mount table spells it, while the fake knows the path with
// a real space. The collector has to decode the name for statfs and report it undecoded.
const std::vector<Row> kUsbRows = {
    {"sys.host.disk.df.used", 51200, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.df.free", 0, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.df.used.percent", 100, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.df.free.percent", 0, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.fs.ro", 0, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.inodes.used", 5, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.inodes.free", 0, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.inodes.used.percent", 100, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
    {"sys.host.disk.inodes.free.percent", 0, "device=/dev/sdb1,mount=/mnt/usb\\040disk"},
};

// The order of the arguments matters, since tests compare whole vectors.
std::vector<Row> Concat(std::initializer_list<const std::vector<Row>*> parts) {
  std::vector<Row> rows;
  for (const auto* part : parts) rows.insert(rows.end(), part->begin(), part->end());
  return rows;
}

// Mounts are statted below the host root and reported as the mount table
// names them; a mount without blocks is left out silently, one whose statfs
// fails is logged and left out.
TEST(DfMetrics, ReportsTheSelectedMountsInTableOrder) {
  auto host = TypicalHost();
  sys::StatfsGuard guard(StatFsOf(host));
  DfCollector df(guard, kForever);
  config::Source source(WithFilesys(Typical()));
  metrics::Gauges gauges;
  LogReader logs;

  CollectResult values = df.DfMetrics(FixtureHost(kTree), source, gauges);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), Concat({&kRootRows, &kBootRows, &kNfsRows, &kUsbRows}));
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs " + Root("/dev/shm") +
                            ": No such file or directory tmpfs /dev/shm\n"));
  // The one line is the failure of "/dev/shm"; "/run", with zero blocks, must add none.
  EXPECT_EQ(logs.Count("[funcs][DfMetrics]"), 1) << logs.Text();
}

// A mount that is gone from the table leaves the page with the next run.
TEST(DfMetrics, AnUnmountedFilesystemLeavesThePage) {
  sys::StatfsGuard guard(StatFsOf(TypicalHost()));
  DfCollector df(guard, kForever);
  config::Source source(WithFilesys(Typical()));
  metrics::Gauges gauges;
  ASSERT_TRUE(df.DfMetrics(FixtureHost(kTree), source, gauges).has_value());
  // The text format doubles a backslash, so `\040` in the tag reads `\\040` on the page. This run
  // shows that the series exists before the test looks for its absence.
  EXPECT_NE(Exposition(gauges).find("mount=\"/mnt/usb\\\\040disk\""), std::string::npos) << Exposition(gauges);

  const std::filesystem::path proc =
      std::filesystem::temp_directory_path() / ("df-unmounted-" + std::to_string(::getpid()));
  std::filesystem::create_directories(proc);
  {
    // The inner scope closes the output stream, which flushes the reduced table before the
    // collector reads it.
    std::ifstream in(FixturePath(kTree) + "/proc/mounts");
    std::ofstream out(proc / "mounts");
    for (std::string line; std::getline(in, line);) {
      if (line.find("/dev/sdb1") == std::string::npos) out << line << "\n";
    }
  }
  // Only the proc path changes. The host root is still the fixture's, so statfs paths go on
  // matching the fake's keys.
  CollectResult values = df.DfMetrics(sys::HostPaths{proc.string(), "/sys", Root()}, source, gauges);
  // Removed before the assertion, which could leave the test early and the directory behind.
  std::filesystem::remove_all(proc);
  ASSERT_TRUE(values.has_value());
  const std::string page = Exposition(gauges);
  EXPECT_EQ(page.find("/dev/sdb1"), std::string::npos) << page;
  EXPECT_NE(page.find("sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/\"}"), std::string::npos) << page;
}

// Rows are rounded to one decimal, gauges are not: 94.7 there is 94.73684210526316 here. The last
// digits of the free share come from computing it as 100 minus the used share.
TEST(DfMetrics, SetsTheEightGaugesUnroundedOnlyForFilesystemsWithInodes) {
  sys::StatfsGuard guard(StatFsOf(TypicalHost()));
  DfCollector df(guard, kForever);
  config::Source source(WithFilesys(Typical()));
  metrics::Gauges gauges;
  ASSERT_TRUE(df.DfMetrics(FixtureHost(kTree), source, gauges).has_value());

  const std::string text = Exposition(gauges);
  const std::string root = "{device=\"/dev/sda1\",mount=\"/\"} ";
  for (const std::string& series : {
           "sys_host_disk_df_used" + root + "3686400\n",
           "sys_host_disk_df_free" + root + "204800\n",
           "sys_host_disk_df_used_percent" + root + "94.73684210526316\n",
           "sys_host_disk_df_free_percent" + root + "5.263157894736835\n",
           "sys_host_disk_inodes_used" + root + "750\n",
           "sys_host_disk_inodes_free" + root + "250\n",
           "sys_host_disk_inodes_used_percent" + root + "75\n",
           "sys_host_disk_inodes_free_percent" + root + "25\n",
       }) {
    EXPECT_NE(text.find(series), std::string::npos) << series << text;
  }
  // Three mounts report inodes; "/boot" does not, and sets no gauge at all.
  EXPECT_EQ(text.find("mount=\"/boot\""), std::string::npos) << text;
  // The leading newline limits the count to sample lines, because HELP and TYPE lines start with
  // `#`. A gauge for fs.ro would make nine series per mount, so the total of 24 also shows that it
  // has none.
  size_t series = 0;
  for (size_t at = text.find("\nsys_host_disk_"); at != std::string::npos; at = text.find("\nsys_host_disk_", at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, 3u * 8u) << text;
}

// With nothing to report, DfMetrics returns no value rather than an empty list. A black list alone
// selects nothing. The third case selects just "/run", which has no blocks, and "/dev/shm", whose
// statfs fails.
TEST(DfMetrics, NoListWhenNothingQualifies) {
  struct Case {
    const char* name;
    std::optional<config::FileSysSection> filesys;
    const char* tree;
  } cases[] = {
      {"no filesys section", std::nullopt, kTree},
      {"all three white lists empty", Filesys(Lists({}, {"ext4"})), kTree},
      {"only mounts without blocks or statfs", Filesys(std::nullopt, std::nullopt, Lists({"^/run$", "shm"})), kTree},
      {"no mount table", Typical(), "no-such-root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::StatfsGuard guard(StatFsOf(TypicalHost()));
    DfCollector df(guard, kForever);
    config::Source source(WithFilesys(c.filesys));
    metrics::Gauges gauges;
    EXPECT_FALSE(df.DfMetrics(FixtureHost(c.tree), source, gauges).has_value());
  }
  // WithFilesys creates a collector section even for nullopt, so the case without one cannot go
  // through the table above.
  EXPECT_FALSE([] {
    sys::StatfsGuard guard(StatFsOf(TypicalHost()));
    DfCollector df(guard, kForever);
    config::Source empty;  // no collector section at all
    metrics::Gauges gauges;
    return df.DfMetrics(FixtureHost(kTree), empty, gauges).has_value();
  }());
}

TEST(DfMetrics, UnreadableMountTableIsLogged) {
  sys::StatfsGuard guard(StatFsOf(TypicalHost()));
  DfCollector df(guard, kForever);
  config::Source source(WithFilesys(Typical()));
  metrics::Gauges gauges;
  LogReader logs;
  EXPECT_FALSE(df.DfMetrics(FixtureHost("no-such-root"), source, gauges).has_value());
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][DfMetrics] get disk mount point failed: open " +
                            FixturePath("no-such-root") + "/proc/mounts: No such file or directory\n"));
}

// The configuration is read at every run; an invalid expression is logged the
// first time a collector meets it, not at every cycle.
TEST(DfMetrics, LogsEachInvalidExpressionOnce) {
  sys::StatfsGuard guard(StatFsOf(TypicalHost()));
  DfCollector df(guard, kForever);
  // The valid expression beside the broken one still applies: `ext4` selects "/" and the usb
  // mount.
  config::Source source(WithFilesys(Filesys(Lists({"(", "ext4"}))));
  metrics::Gauges gauges;
  LogReader logs;

  for (int cycle = 0; cycle < 3; ++cycle) {
    CollectResult values = df.DfMetrics(FixtureHost(kTree), source, gauges);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(Rows(*values), Concat({&kRootRows, &kUsbRows}));
  }
  EXPECT_EQ(logs.Count("[ERROR][funcs][DfMetrics] invalid regular expression in collector.filesys, it matches "
                       "nothing: ( missing ): (\n"),
            1)
      << logs.Text();

  // Swaps the configuration under the same collector. The expression already reported stays quiet
  // and the new one is logged once over two runs, so the total goes from 1 to 2.
  source.Set(std::make_shared<const config::GlobalConfig>(WithFilesys(Filesys(Lists({"(", "ext4"}, {"["})))));
  ASSERT_TRUE(df.DfMetrics(FixtureHost(kTree), source, gauges).has_value());
  ASSERT_TRUE(df.DfMetrics(FixtureHost(kTree), source, gauges).has_value());
  EXPECT_EQ(logs.Count("invalid regular expression"), 2) << logs.Text();
  EXPECT_EQ(logs.Count("nothing: [ "), 1) << logs.Text();
}

// A hung network mount costs its own values only: it is logged when its
// statfs times out, skipped without a new call or log line while that call
// hangs, and reported again once it returns.
TEST(DfMetrics, AHungMountIsSkippedUntilItsStatfsReturns) {
  auto host = TypicalHost();
  host->hang = true;
  // Both collectors below share this guard, so the second one knows of the call that the first one
  // left hanging. With a guard of its own it would start another call and wait up to an hour for
  // it.
  sys::StatfsGuard guard(StatFsOf(host));
  config::Source nfsOnly(WithFilesys(Filesys(Lists({"^nfs4$"}))));
  config::Source typical(WithFilesys(Typical()));
  metrics::Gauges gauges;
  LogReader logs;

  // No waiting: this collector gives statfs no time at all.
  DfCollector impatient(guard, std::chrono::milliseconds(0));
  EXPECT_FALSE(impatient.DfMetrics(FixtureHost(kTree), nfsOnly, gauges).has_value());
  const std::string timedOut = "[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs " + Root("/mnt/nfs") +
                               " did not return within 0 ms nfs.example:/export /mnt/nfs\n";
  EXPECT_TRUE(logs.Contains(timedOut)) << logs.Text();
  // The hung call may begin only after its time-out.
  ASSERT_TRUE(WaitUntil([&] { return host->nfsCalls == 1; }));

  DfCollector df(guard, kForever);
  for (int cycle = 0; cycle < 2; ++cycle) {
    CollectResult values = df.DfMetrics(FixtureHost(kTree), typical, gauges);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(Rows(*values), Concat({&kRootRows, &kBootRows, &kUsbRows}));
  }
  EXPECT_EQ(host->nfsCalls, 1);
  EXPECT_EQ(logs.Count("nfs.example:/export /mnt/nfs"), 1) << logs.Text();

  host->Release();
  std::vector<Row> rows;
  // Release does not end the hung call at once, so runs are repeated until the NFS rows appear.
  // Until then a run skips the mount without calling statfs.
  ASSERT_TRUE(WaitUntil([&] {
    CollectResult values = df.DfMetrics(FixtureHost(kTree), typical, gauges);
    rows = values ? Rows(*values) : std::vector<Row>{};
    return rows.size() > kRootRows.size() + kBootRows.size() + kUsbRows.size();
  }));
  EXPECT_EQ(rows, Concat({&kRootRows, &kBootRows, &kNfsRows, &kUsbRows}));
  // The run that reports the mount again makes a fresh call, so the count is 2 and not 1.
  EXPECT_EQ(host->nfsCalls, 2);
}

// Block figures are expected in bytes, inode figures as counts. The stats are listed as blocks,
// bfree, bavail, frsize, files, ffree, so the worked example gives (1000 - 100) * 2 = 1800 used
// and 50 * 2 = 100 free. When nothing is used and nothing available, the divisor of the share is 0
// and the used share is set to 100. More free than total counts as 0 used instead of wrapping
// around.
TEST(BuildDeviceUsage, ComputesBytesAndShares) {
  const MountEntry rw{"/dev/sda1", "/", "0"};
  struct Case {
    const char* name;
    MountEntry entry;
    sys::FsStats stats;
    uint64_t blocksAll, blocksUsed, blocksFree;
    double blocksUsedPercent;
    uint64_t inodesUsed;
    double inodesUsedPercent;
    // Parsed from the entry's third field: "1" gives 1, and text that is no number gives 0 rather
    // than an error.
    double readOnly;
  } cases[] = {
      {"worked example", rw, {1000, 100, 50, 2, 10, 4}, 2000, 1800, 100, 100.0 * 900 / 950, 6, 60, 0},
      {"read-only", {"/dev/sda2", "/boot", "1"}, {10, 5, 5, 1, 4, 4}, 10, 5, 5, 50, 0, 0, 1},
      {"no blocks, no inodes", rw, {0, 0, 0, 4096, 0, 0}, 0, 0, 0, 100, 0, 100, 0},
      {"nothing used or available", rw, {10, 10, 0, 1, 1, 1}, 10, 0, 0, 100, 0, 0, 0},
      {"free above total", rw, {10, 20, 5, 1, 3, 9}, 10, 0, 5, 0, 0, 0, 0},
      {"flag that is no number", {"x", "/x", "yes"}, {1, 0, 0, 1, 1, 0}, 1, 1, 0, 100, 1, 100, 0},
      // Byte counts past 64 bits stay at the top instead of wrapping around.
      {"bytes past 64 bits",
       rw,
       {uint64_t{1} << 62, uint64_t{1} << 61, uint64_t{1} << 61, 4096, 1, 1},
       UINT64_MAX,
       UINT64_MAX,
       UINT64_MAX,
       50,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceUsage u = BuildDeviceUsage(c.entry, c.stats);
    EXPECT_EQ(u.MountDevice, c.entry.MountDevice);
    EXPECT_EQ(u.MountPoint, c.entry.MountPoint);
    EXPECT_EQ(u.BlocksAll, c.blocksAll);
    EXPECT_EQ(u.BlocksUsed, c.blocksUsed);
    EXPECT_EQ(u.BlocksFree, c.blocksFree);
    EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, c.blocksUsedPercent);
    EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - c.blocksUsedPercent);
    EXPECT_EQ(u.InodesAll, c.stats.files);
    EXPECT_EQ(u.InodesUsed, c.inodesUsed);
    // Passed through as it came: the case with 9 free of 3 inodes has 0 used but still 9 free.
    EXPECT_EQ(u.InodesFree, c.stats.ffree);
    EXPECT_DOUBLE_EQ(u.InodesUsedPercent, c.inodesUsedPercent);
    EXPECT_DOUBLE_EQ(u.InodesFreePercent, 100 - c.inodesUsedPercent);
    EXPECT_EQ(u.ReadOnly, c.readOnly);
  }
}

}  // namespace
}  // namespace agent::funcs
