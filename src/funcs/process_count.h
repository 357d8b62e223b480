#pragma once

// Process counts of the whole host: the threads against the pid space, and the
// processes per state letter.

#include "common/result.h"
#include "funcs/collector.h"
#include "sys/host_paths.h"
#include "sys/process.h"

namespace agent::funcs {

// Threads of the system and their share of the pid space.
struct ProcessThreads {
  double Count = 0;        // distinct thread ids under <procfs>/*/task
  double UsedPercent = 0;  // Count × 100 / pid_max
};

// Reads <procfs>/sys/kernel/pid_max and every task directory; fails as a whole
// when one of them cannot be read (a process that ended between the two
// listings included) or pid_max is not a positive number.
Result<ProcessThreads> ProcessPercentThread(const sys::HostPaths& paths);

// "sys.host.process.count.percent" and "sys.host.process.count"; no list when
// the reading failed.
CollectResult ProcessPercent(const sys::HostPaths& paths);

// The state letter of a process from its stat reading, or the reading's
// error.
Result<std::string> processStatus(const Result<sys::PidStat>& stat);

// Whether the process is a kernel thread: its parent is kthreadd, pid 2.
bool isKernelProcess(const sys::PidStat& stat);

// The number of processes in the states R, D, S and Z, kernel threads left
// out; no list when the process list cannot be read. Each process's stat is
// read once for both its parent and its state.
CollectResult ProcessStatus(const sys::HostPaths& paths);

}  // namespace agent::funcs
