#pragma once

// Names of the agent log files: "<dir>/<prefix><yyyymmdd><index><suffix>".

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace agent::log {

struct LocalDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

LocalDate ToLocalDate(std::chrono::system_clock::time_point now);

// "log/basalt_202612141.log": the index follows the day digits directly.
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    const LocalDate& date);

// The same without index and suffix: what every file of that day begins with.
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, const LocalDate& date);

// Reads the index back out of a file name made by LogName ("invalid log filename" when
// the name is not under dir, "parse idx failed: invalid format" when it does not fit).
Result<int32_t> ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                         const std::string& suffix);

}  // namespace agent::log
