/*
 * Wraps statfs(2): the block and inode counts are widened to 64 bits and passed on unscaled, so a
 * size in bytes is a block count times frsize.
 */
#include "sys/fs_stats.h"

#include <sys/statfs.h>

#include <cerrno>

#include "common/errno_text.h"

namespace agent::sys {

Result<FsStats> StatFs(const std::string& path) {
  struct statfs buf {};
  if (::statfs(path.c_str(), &buf) != 0) {
    return Error{"statfs " + path + ": " + ErrnoText(errno)};
  }
  return FsStats{
      .blocks = static_cast<uint64_t>(buf.f_blocks),
      .bfree = static_cast<uint64_t>(buf.f_bfree),
      .bavail = static_cast<uint64_t>(buf.f_bavail),
      .frsize = static_cast<uint64_t>(buf.f_frsize),
      .files = static_cast<uint64_t>(buf.f_files),
      .ffree = static_cast<uint64_t>(buf.f_ffree),
  };
}

}  // namespace agent::sys
