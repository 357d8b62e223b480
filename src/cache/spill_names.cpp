/*
 * Sorts spill files from foreign directory entries. ListDir turns a directory into names paired
 * with a regular-file flag, and SpillFileSecond passes such an entry's name to ParseSpillName
 * before it looks at the flag. Failures travel back as Error values, and nothing is logged here.
 */
#include "cache/spill_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

namespace agent::cache {

Result<int64_t> ParseSpillName(std::string_view name) {
  std::string_view digits = name;
  // std::from_chars accepts a leading "-" but no "+", so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this check "+-5" would lose its plus and parse as -5.
    if (!digits.empty() && digits.front() == '-') {
      return Error{"parsing \"" + std::string(name) + "\": invalid syntax"};
    }
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  std::string quoted = "parsing \"" + std::string(name) + "\": ";
  if (ec == std::errc::result_out_of_range) {
    return Error{quoted + "value out of range"};
  }
  // from_chars stops at the first character it cannot use: "12a" yields 12 with `end` at the "a",
  // hence the comparison with the end of the name.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Error{quoted + "invalid syntax"};
  }
  return n;
}

Result<int64_t> SpillFileSecond(const DirEntry& entry) {
  auto n = ParseSpillName(entry.name);
  if (n.ok() && !entry.regular) {
    return Error{"not a regular file"};
  }
  return n;
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) {
    return Error{"open " + dir + ": " + std::generic_category().message(errno)};
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return Error{"readdir " + dir + ": " + std::generic_category().message(errno)};
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    bool regular = entry->d_type == DT_REG;
    // Some file systems leave the type unknown. The link itself is examined, not its target, and a
    // failed fstatat leaves the entry non-regular.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back(DirEntry{entry->d_name, regular});
  }
  return entries;
}

}  // namespace agent::cache
