#pragma once

// The mount table of the kernel (<procfs>/mounts): one line a mount, its words
// the device, the mount point, the filesystem type, the mount options and two
// numbers.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

// The first four words of one line, as the kernel wrote them.
struct MountLine {
  std::string device;
  std::string mountPoint;
  std::string fsType;
  std::string options;
};

// Every line of at least four words, in table order; shorter lines are skipped.
std::vector<MountLine> ParseMounts(std::string_view text);

// Reads <procfs>/mounts.
Result<std::vector<MountLine>> ReadMounts(const HostPaths& paths);

// The path a mount table word stands for: the kernel writes a blank, a tab, a
// line feed and a backslash of a path as a backslash and three octal digits
// ("\040"). Any other backslash is kept as it is.
std::string UnescapeMountPath(std::string_view word);

}  // namespace agent::sys
