#pragma once

// Reading of /proc/stat: the clock ticks of every CPU line and the system-wide
// counters. The CPU collector keeps two readings and computes shares from
// them (funcs/cpu.h).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/reread_file.h"
#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

// One "cpu" line of /proc/stat, in clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  // Every numeric column of the line, guest and guest-nice included, which
  // the kernel already counts in user and nice; the largest value when the
  // sum does not fit.
  uint64_t Total = 0;
};

// One reading of /proc/stat.
struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;  // "cpu" (all CPUs), "cpu0", "cpu1", ...
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
};

// A column that is not a number is logged and left out without shifting the
// columns after it.
ProcStat ParseProcStat(std::string_view text);

// Reads <procfs>/stat; a failure is logged here.
Result<ProcStat> CurrentProcStat(const HostPaths& paths);
// The same from a kept-open <procfs>/stat (the one-second sampler's).
Result<ProcStat> CurrentProcStat(file::RereadFile& procStat);

}  // namespace agent::sys
