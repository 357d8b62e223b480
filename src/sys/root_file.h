#pragma once

// Every reader of /proc, /sys and /etc goes through a root directory, "/" on a
// host and a fixture tree in tests.

#include <string>
#include <string_view>

#include "common/result.h"

namespace agent::sys {

// `path` (absolute) under `root`; `root` "/" or empty gives `path` itself.
std::string RootPath(const std::string& root, std::string_view path);

// The whole file. procfs files report size 0, so the file is read to its end
// instead of by its size.
Result<std::string> ReadFile(const std::string& path);

}  // namespace agent::sys
