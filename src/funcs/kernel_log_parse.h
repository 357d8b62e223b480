#pragma once

// Reading one syslog line of "/var/log/messages": which lines are the
// kernel's, when they were written and what the kernel said.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace agent::funcs {

// One kernel line.
struct klogInfo {
  int64_t timeStamp = 0;  // Unix seconds
  std::string facility;   // always "kernel"
  std::string machineTime;
  std::string message;
};

// The clock and zone a syslog time stamp (no year, no zone) is read against.
struct LocalZone {
  std::function<int64_t()> now;                          // Unix seconds
  std::function<int64_t(int64_t unixSeconds)> offsetAt;  // seconds east of UTC at that moment
};

// The process clock and the machine's local zone.
LocalZone SystemZone();

// The point in time of a syslog stamp "Jan 2 15:04:05" given as its three
// words (a day below 10 may keep its padding blank): the current year of the
// zone, the wall-clock time taken as the zone's. A line of 31 December read on
// 1 January is thus dated in the future.
Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view timeInfo,
                           const LocalZone& zone);

// The kernel line in `text`, or nothing for any other line (another facility,
// too few words, a stamp that does not parse). A line that ends right after
// its facility word has an empty message.
std::optional<klogInfo> analysisKlogString(std::string_view text, const LocalZone& zone);

}  // namespace agent::funcs
