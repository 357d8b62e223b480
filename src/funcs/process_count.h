#pragma once

// Process counts of the whole host: the threads against the pid space, and the
// processes per state letter.

#include "common/result.h"
#include "funcs/collector.h"
#include "sys/host_paths.h"
#include "sys/process.h"
#include "sys/process_table.h"

namespace agent::funcs {

// Threads of the system and their share of the pid space.
struct ProcessThreads {
  double Count = 0;        // the threads of every process: the thread ids under <procfs>/*/task
  double UsedPercent = 0;  // Count × 100 / pid_max
};

// Reads <procfs>/sys/kernel/pid_max and adds up the threads of every process
// of the cycle's table reading. A process that ended before it was read is
// left out; an unreadable table or a pid_max that is not a positive number
// fails the reading as a whole.
Result<ProcessThreads> ProcessPercentThread(sys::ProcessTable& table);

// "sys.host.process.count.percent" and "sys.host.process.count"; no list when
// the reading failed.
CollectResult ProcessPercent(sys::ProcessTable& table);

// The state letter of a process from its stat reading, or the reading's
// error.
Result<std::string> processStatus(const Result<sys::PidStat>& stat);

// Whether the process is a kernel thread: its parent is kthreadd, pid 2.
bool isKernelProcess(const sys::PidStat& stat);

// The number of processes in the states R, D, S and Z, kernel threads left
// out, from the cycle's table reading; no list when it cannot be read.
CollectResult ProcessStatus(sys::ProcessTable& table);

}  // namespace agent::funcs
