#pragma once

// Spill files are named by the decimal Unix second of their creation; any
// other entry of a spill directory is foreign and left alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace agent::cache {

// The creation second a spill file name stands for, or why the name is not one.
Result<int64_t> ParseSpillName(std::string_view name);

struct DirEntry {
  std::string name;
  // Only regular files can be spill files; a directory or a socket that
  // happens to have a numeric name is foreign.
  bool regular = false;
};

// The entries of `dir` ("." and ".." left out), or the listing error.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// The creation second of a spill file, or why `entry` is not one.
Result<int64_t> SpillFileSecond(const DirEntry& entry);

}  // namespace agent::cache
