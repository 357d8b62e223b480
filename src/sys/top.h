#pragma once

// The five busiest processes, ranked as "top" ranks them (by CPU use), with
// their open descriptors, taken from the cycle's process table reading.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sys/host_paths.h"
#include "sys/process.h"
#include "sys/process_table.h"

namespace agent::sys {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;  // entries of the descriptor directory, "." and ".." included
};

// The entries of the descriptor directory of the process `pid`, counted as
// "ls -f /proc/PID/fd/|wc -l" counts them ("." and ".." included; 0 when the
// directory cannot be read).
using FdCounter = std::function<int64_t(std::string_view pid)>;

// The counter on the process directory `procRoot`.
FdCounter ProcFdCounter(std::string procRoot);

// The user names of a passwd text by uid; lines that are not
// "name:password:uid:..." are skipped.
std::vector<std::pair<uint32_t, std::string>> ParsePasswd(std::string_view text);

// The effective uid, the second number of the "Uid:" line of a status text.
Result<uint32_t> ParseStatusEffectiveUid(std::string_view text);

// A user name as top's 8-wide USER column shows it: a longer one cut to 7
// characters and a "+".
std::string TopUserColumn(std::string name);

// CPU use of `row` in percent of one CPU, as top computes it between two
// frames: the ticks since `before`'s reading of the same process over the
// time between the readings. A process without an earlier reading (the first
// cycle, or started since) is measured over its life so far.
double TopCpuPercent(const PidStat& now, const ProcessSnapshot& nowReading, const ProcessSnapshot* before,
                     const ProcUnits& units);

// Up to five processes by CPU use (ties by ascending pid), top's own line
// ("top") left out. The five places go to the first five ranked processes; one
// whose status file or user cannot be read is dropped (logged), not replaced,
// as a line whose numbers top could not give. Fails when the reading holds no
// MemTotal to scale the memory share by.
Result<std::vector<TopUsage>> Top(const ProcessReading& reading, const HostPaths& paths, const FdCounter& countFds,
                                  const ProcUnits& units = HostUnits());

}  // namespace agent::sys
