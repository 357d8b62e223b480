#pragma once

// The samplers that keep the process CPU table: the monitored processes (from
// the process table) and the agent itself with its updater. Each measurement blocks for
// the one-second window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "funcs/monitored_lists.h"
#include "funcs/process_cpu_table.h"
#include "sys/host_paths.h"
#include "sys/process_table.h"

namespace agent::funcs {

// The window a CPU percentage is measured over.
inline constexpr std::chrono::seconds kCpuWindow{1};

// The CPU percentage of `pid` over kCpuWindow on `clock`; 0 (logged) when the
// process cannot be opened or read.
double GetPIDCPUPercent(const sys::HostPaths& paths, Clock& clock, int32_t pid);

// A CPU measurement of one pid (GetPIDCPUPercent bound to a host and clock).
using CpuPercentFn = std::function<double(int32_t pid)>;

// The text "ps aux" shows in its COMMAND column: the arguments joined with
// blanks, or the name in brackets for a process without any (a kernel
// thread). Empty for a process whose command line could not be read.
std::string PsCommand(const sys::ProcessRow& row);

// For each monitored record in order, stores `cpuPercent` of every process of
// `snapshot` (ascending pid) whose command text contains the record's name.
//
// These are the pids of the "ps aux" lines that contain the name, less the
// lines that contain it only in the user, number and time columns: every
// process the monitor matches has the name in its command text (a "cmd" name
// is the end of the first argument, an "arg" name lies within the others), so
// the table holds each pid the monitor looks up, without a ps run or a
// measurement of processes nothing reads.
void SampleCommonProcessStat(const sys::ProcessSnapshot& snapshot, const std::vector<MonitorProcess>& monitored,
                             ProcessCpuTable& table, const CpuPercentFn& cpuPercent);

// Takes the process table reading from `processes` and samples it; an
// unreadable table samples nothing. Without monitored processes no line could
// be sampled, so the table is not read at all.
Status UpdateCommonProcessStat(const std::vector<MonitorProcess>& monitored, ProcessCpuTable& table,
                               const CpuPercentFn& cpuPercent,
                               const std::function<Result<sys::ProcessReading>()>& processes);

// Stores the CPU percentage of the agent itself (`selfPid`; a negative value
// as 0) and, when `getUpdaterPid` finds exactly one updater, of the updater.
Status UpdateProcessStat(ProcessCpuTable& table, int32_t selfPid, const CpuPercentFn& cpuPercent,
                         const std::function<Result<std::string>()>& getUpdaterPid);

}  // namespace agent::funcs
