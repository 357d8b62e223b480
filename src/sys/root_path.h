#pragma once

// Every reader of /proc, /sys and /etc goes through a root directory, "/" on a
// host and a fixture tree in tests.

#include <string>
#include <string_view>

namespace agent::sys {

// `path` (absolute) under `root`; `root` "/" or empty gives `path` itself.
std::string RootPath(const std::string& root, std::string_view path);

}  // namespace agent::sys
