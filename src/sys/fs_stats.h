#pragma once

// The kernel's usage figures of one mounted filesystem (statfs).

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace agent::sys {

// The statfs fields the filesystem collector uses, as the kernel gives them.
struct FsStats {
  uint64_t blocks = 0;  // total data blocks, in fragments
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // free blocks available to unprivileged users
  uint64_t frsize = 0;  // fragment size in bytes
  uint64_t files = 0;   // total inodes; 0 for a filesystem without inodes
  uint64_t ffree = 0;   // free inodes
};

// A statfs call: the real one, or a stand-in a test hands in.
using StatFsFn = std::function<Result<FsStats>(const std::string& path)>;

// statfs(2) on `path`; the error reads "statfs <path>: <system error text>".
Result<FsStats> StatFs(const std::string& path);

}  // namespace agent::sys
