#pragma once

// Where the host's kernel interfaces and files are found: the agent may watch
// its host from inside a container that mounts them elsewhere, and tests run
// the readers on fixture trees.

#include <string>
#include <string_view>

#include "config/global_config.h"

namespace agent::sys {

struct HostPaths {
  std::string procfs = "/proc";
  std::string sysfs = "/sys";
  std::string rootfs = "/";

  // "<procfs>/<rel>", "<sysfs>/<rel>", "<rootfs>/<rel>" without doubled slashes.
  std::string Proc(std::string_view rel) const;
  std::string Sys(std::string_view rel) const;
  std::string Root(std::string_view rel) const;
};

}  // namespace agent::sys
