#pragma once

#include <string_view>

#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three words of /proc/loadavg; fewer words or a word that is not a
// number is an error.
Result<Loadavg> ParseLoadAvg(std::string_view text);

// Reads <procfs>/loadavg.
Result<Loadavg> LoadAvg(const HostPaths& paths);

}  // namespace agent::sys
