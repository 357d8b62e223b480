#pragma once

// Host paths that put procfs, sysfs and the root file system into one of the
// checked-in fixture trees, so the readers and collectors run on known files.

#include <string>

#include "support/paths.h"
#include "sys/host_paths.h"

namespace agent::testing {

// tests/fixtures/<tree>/proc, tests/fixtures/<tree>/sys and tests/fixtures/<tree>.
inline sys::HostPaths FixtureHost(const std::string& tree) {
  const std::string root = FixturePath(tree);
  return sys::HostPaths{root + "/proc", root + "/sys", root};
}

}  // namespace agent::testing
