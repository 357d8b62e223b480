#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three words of /proc/loadavg; fewer words or a word that is not a
// number is an error.
Result<Loadavg> ParseLoadAvg(std::string_view text);

// Reads <root>/proc/loadavg.
Result<Loadavg> LoadAvg(const std::string& root = "/");

}  // namespace agent::sys
