#pragma once

// The "collector"."filesys" section of a test's configuration, written briefly.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/global_config.h"

namespace agent::testing {

inline config::BlackWhiteList Lists(std::vector<std::string> white, std::vector<std::string> black = {}) {
  return {std::move(white), std::move(black)};
}

// std::nullopt stands for a list missing from the configuration.
inline config::FileSysSection Filesys(std::optional<config::BlackWhiteList> fileSystem,
                                      std::optional<config::BlackWhiteList> mountDevice = std::nullopt,
                                      std::optional<config::BlackWhiteList> mountPoint = std::nullopt) {
  return {std::move(fileSystem), std::move(mountDevice), std::move(mountPoint)};
}

}  // namespace agent::testing
