#pragma once

// Readings of the agent's own process from <proc>/self: its CPU share over its
// whole life, its resident memory, its start time and its thread count. The
// statistics route reports them.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "sys/process.h"

namespace agent::sys {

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
  Result<PidStat> stat() const;
  // The start time in seconds after the Unix epoch, with its fraction.
  Result<double> startSeconds(const PidStat& stat) const;

  std::string procRoot_;
  Clock& clock_;
};

}  // namespace agent::sys
