#pragma once

// The roots under which the agent reads the host: procfs, sysfs and the root
// filesystem. A host uses "/proc", "/sys" and "/"; an agent in a container, or
// a test on a fixture tree, points them elsewhere.

#include <string>
#include <string_view>

#include "config/global_config.h"

namespace agent::sys {

// Each root is a directory, absolute or relative, never empty (HostPathsFrom
// puts the host's own in place of an empty configured value).
struct HostPaths {
  std::string procfs = "/proc";
  std::string sysfs = "/sys";
  std::string rootfs = "/";

  // "<root>/<rel>" with exactly one "/" between the two, whatever slashes
  // `rel` starts or the root ends with; an empty `rel` gives the root itself.
  std::string Proc(std::string_view rel) const;
  std::string Sys(std::string_view rel) const;
  std::string Root(std::string_view rel) const;
};

// The roots of the "path" section; an absent section or an empty value means
// the host's own.
HostPaths HostPathsFrom(const config::GlobalConfig& config);

}  // namespace agent::sys
