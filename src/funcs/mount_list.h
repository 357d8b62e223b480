#pragma once

// The mounts the filesystem collector reports: the lines of the mount table
// that the black and white lists of "collector"."filesys" select, with a
// mount point reported once however many mounts are stacked on it and a
// device under /dev reported once however often it is mounted.

#include <string>
#include <vector>

#include "common/result.h"
#include "config/global_config.h"
#include "funcs/regexp_list.h"
#include "sys/host_paths.h"
#include "sys/mounts.h"

namespace agent::funcs {

// One reported mount, with its device and mount point as the mount table
// writes them; `ReadOnly` is "1" for a read-only mount, "0" otherwise.
struct MountEntry {
  std::string MountDevice;
  std::string MountPoint;
  std::string ReadOnly;

  bool operator==(const MountEntry&) const = default;
};

// The six lists of "collector"."filesys", compiled; a missing section or list
// is an empty one.
class MountFilter {
 public:
  explicit MountFilter(const config::FileSysSection& section);

  // A mount is kept when its device, its mount point or its filesystem type
  // matches the matching white list, and none of the three matches its black
  // list: a black list wins over every white list.
  bool Selects(const sys::MountLine& line) const;

  // The expressions of all six lists that RE2 rejects (they match nothing).
  std::vector<RegexpList::Rejected> Invalid() const;

 private:
  RegexpList deviceWhite_, deviceBlack_;
  RegexpList pointWhite_, pointBlack_;
  RegexpList typeWhite_, typeBlack_;
};

// The selected mounts in the order of their first line. A mount point listed
// more than once (mounts stacked on it) counts once, at the place of its
// first line, as its last line: the mount on top, the one statfs measures; the
// lists then select among these. A device beginning with "/dev" makes one
// entry, at the place of its first selected line, under the shortest of its
// mount points (the first of equal length) with the read-only flag of that
// first line; any other device makes an entry per mount point.
std::vector<MountEntry> SelectMounts(const std::vector<sys::MountLine>& lines, const MountFilter& filter);

// SelectMounts over <procfs>/mounts; the error is that of reading the table.
Result<std::vector<MountEntry>> ListMountPoint(const sys::HostPaths& paths, const MountFilter& filter);

}  // namespace agent::funcs
