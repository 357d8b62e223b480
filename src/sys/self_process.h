#pragma once

// Readings of the agent's own process from <proc>/self: its CPU share over its
// whole life, its resident memory, its start time and its thread count. The
// statistics route reports them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace agent::sys {

// The fields of <proc>/self/stat the readings use.
struct SelfStat {
  uint64_t utime = 0;      // clock ticks in user mode
  uint64_t stime = 0;      // clock ticks in kernel mode
  uint64_t starttime = 0;  // clock ticks after boot at which the process started
  int64_t rss = 0;         // resident pages
};

// Parses a stat line. The command name may hold blanks and parentheses, so
// the fields are counted from the last ")". Too few fields or a field that is
// not a number is an error.
Result<SelfStat> ParseSelfStat(std::string_view text);

class SelfProcess {
 public:
  // `procRoot` is the proc filesystem holding "self"; `clock` gives the time
  // the CPU share is measured up to.
  explicit SelfProcess(std::string procRoot = "/proc", Clock& clock = SystemClock());

  // User plus system CPU seconds divided by the seconds since the process
  // started, times 100: the average over its whole life.
  Result<double> GetCPUPercent() const;

  // Resident memory in whole MiB, truncated.
  Result<int32_t> GetMemUsage() const;

  // The start time at whole-second precision.
  Result<std::chrono::system_clock::time_point> GetCreateTime() const;

  // The threads the process runs now: the entries of <proc>/self/task.
  Result<int64_t> ThreadNum() const;

 private:
  Result<SelfStat> stat() const;
  // The start time in seconds after the Unix epoch, with its fraction.
  Result<double> startSeconds(const SelfStat& stat) const;

  std::string procRoot_;
  Clock& clock_;
};

}  // namespace agent::sys
