#include "funcs/mount_list.h"

#include <gtest/gtest.h>

#include <ostream>

#include "filesys_lists.h"
#include "support/fixture_host.h"

namespace agent::funcs {

std::ostream& operator<<(std::ostream& out, const MountEntry& e) {
  return out << "{" << e.MountDevice << " " << e.MountPoint << " " << e.ReadOnly << "}";
}

namespace {

using agent::testing::Filesys;
using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::Lists;

std::vector<MountEntry> Listed(const config::FileSysSection& section) {
  Result<std::vector<MountEntry>> entries = ListMountPoint(FixtureHost("proc-mounts-typical"), MountFilter(section));
  EXPECT_TRUE(entries.ok()) << entries.error().message;
  return entries.ok() ? entries.value() : std::vector<MountEntry>{};
}

// tests/fixtures/proc-mounts-typical/proc/mounts: /dev/sda1 at "/" and bound
// again under /var; two tmpfs, the one of /dev/shm stacked on itself (listed
// twice); one xfs device mounted three times, its shortest mount point on the
// middle, read-only line; a vfat that is read-only; an NFS export; an escaped
// blank; an overlay whose only option is "ro"; a read-only disk mounted over
// /run, last.
TEST(ListMountPoint, SelectsAndMergesTheFixtureTable) {
  struct Case {
    const char* name;
    config::FileSysSection section;
    std::vector<MountEntry> entries;
  } cases[] = {
      {"by filesystem type",
       Filesys(Lists({"ext4", "tmpfs", "xfs", "vfat"})),
       {{"/dev/sda1", "/", "0"},
        {"/dev/sdc1", "/run", "1"},  // the mount on top, at the place of the first
        {"/dev/sda2", "/boot", "1"},
        {"tmpfs", "/dev/shm", "0"},  // once
        {"/dev/mapper/vg-data", "/data", "0"},
        {"/dev/sdb1", "/mnt/usb\\040disk", "0"}}},
      {"device white list matched anywhere",
       Filesys(std::nullopt, Lists({"sd"})),
       {{"/dev/sda1", "/", "0"},
        {"/dev/sdc1", "/run", "1"},
        {"/dev/sda2", "/boot", "1"},
        {"/dev/sdb1", "/mnt/usb\\040disk", "0"}}},
      {"device white, filesystem black",
       Filesys(Lists({}, {"^ext4$"}), Lists({"^/dev/sd"})),
       {{"/dev/sda2", "/boot", "1"}}},
      {"mount point black list wins over the type white list",
       Filesys(Lists({"ext4"}), std::nullopt, Lists({}, {"^/mnt/"})),
       {{"/dev/sda1", "/", "0"}, {"/dev/sdc1", "/run", "1"}}},
      {"a mount hidden under another is not reported", Filesys(Lists({"^tmpfs$"})), {{"tmpfs", "/dev/shm", "0"}}},
      {"a device merges only with its selected lines",
       Filesys(std::nullopt, Lists({}), Lists({"^/var/"}, {"overlay"})),
       {{"/dev/sda1", "/var/lib/app/bind", "0"}}},
      {"any of the three white lists selects",
       Filesys(Lists({"^nfs"}), Lists({"vg-data"}), Lists({"^/$"})),
       {{"/dev/sda1", "/", "0"}, {"/dev/mapper/vg-data", "/data", "0"}, {"nfs.example:/export", "/mnt/nfs", "0"}}},
      {"only options beginning with ro, are read-only",
       Filesys(Lists({"overlay"})),
       {{"overlay", "/var/lib/app/overlay", "0"}}},
      {"an invalid expression matches nothing",
       Filesys(Lists({"(", "^nfs4$"}, {"["})),
       {{"nfs.example:/export", "/mnt/nfs", "0"}}},
      {"empty white lists select nothing", Filesys(Lists({}, {"proc"})), {}},
      {"a section without lists selects nothing", Filesys(std::nullopt), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listed(c.section), c.entries);
  }
}

TEST(SelectMounts, MergesOnlyDevicesUnderDev) {
  const MountFilter all(Filesys(Lists({""})));
  std::vector<sys::MountLine> lines = {
      {"/dev/vdb", "/long/path", "ext4", "ro,relatime"},
      {"shm", "/a", "tmpfs", "rw"},
      {"/dev/vdb", "/short", "ext4", "rw"},
      {"shm", "/b", "tmpfs", "rw"},
      {"/dev/vdb", "/other", "ext4", "rw"},  // same length: the first stays
      {"/devices", "/x", "fuse", "rw"},      // merged too: it begins with "/dev"
      {"/devices", "/y", "fuse", "rw"},
  };
  EXPECT_EQ(SelectMounts(lines, all),
            (std::vector<MountEntry>{
                {"/dev/vdb", "/short", "1"}, {"shm", "/a", "0"}, {"shm", "/b", "0"}, {"/devices", "/x", "0"}}));
}

// Mounts stacked on one mount point: statfs sees the one on top, the last
// line, so the point is reported once, as that line, at the place of the first.
TEST(SelectMounts, EachMountPointOnceAsTheMountOnTop) {
  const MountFilter all(Filesys(Lists({""})));
  std::vector<sys::MountLine> lines = {
      {"shm", "/dev/shm", "tmpfs", "rw"},
      {"/dev/vda1", "/", "ext4", "rw"},
      {"shm", "/dev/shm", "tmpfs", "rw"},
      {"/dev/vdb", "/data", "ext4", "rw"},
      {"/dev/vdc", "/data", "xfs", "ro,noatime"},
      {"/dev/vdc", "/srv", "xfs", "rw"},  // merged into its /data entry, under the shorter point
  };
  EXPECT_EQ(SelectMounts(lines, all),
            (std::vector<MountEntry>{{"shm", "/dev/shm", "0"}, {"/dev/vda1", "/", "0"}, {"/dev/vdc", "/srv", "1"}}));
}

TEST(MountFilter, CollectsTheInvalidExpressionsOfAllSixLists) {
  const MountFilter filter(Filesys(Lists({"("}, {"ok"}), Lists({}, {"["}), Lists({"*"})));
  std::vector<std::string> invalid;
  for (const RegexpList::Rejected& r : filter.Invalid()) invalid.push_back(r.expression);
  EXPECT_EQ(invalid, (std::vector<std::string>{"[", "*", "("}));
}

TEST(ListMountPoint, UnreadableTableIsAnError) {
  Result<std::vector<MountEntry>> entries =
      ListMountPoint(FixtureHost("no-such-root"), MountFilter(config::FileSysSection{}));
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message, "open " + FixturePath("no-such-root") + "/proc/mounts: No such file or directory");
}

}  // namespace
}  // namespace agent::funcs
