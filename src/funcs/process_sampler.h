#pragma once

// The samplers that keep the process CPU table: the monitored processes (from
// "ps aux") and the agent itself with its updater. Each measurement blocks for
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

namespace agent::funcs {

// The window a CPU percentage is measured over.
inline constexpr std::chrono::seconds kCpuWindow{1};

// The CPU percentage of `pid` over kCpuWindow on `clock`; 0 (logged) when the
// process cannot be opened or read.
double GetPIDCPUPercent(const sys::HostPaths& paths, Clock& clock, int32_t pid);

// The lines of `output` that contain `name`.
std::vector<std::string> getProcessBytes(std::string_view output, const std::string& name);

// A CPU measurement of one pid (GetPIDCPUPercent bound to a host and clock).
using CpuPercentFn = std::function<double(int32_t pid)>;

// Stores `cpuPercent` of every pid of the "ps aux" lines that contain a
// monitored name, for each monitored record.
void SampleCommonProcessStat(std::string_view psOutput, const std::vector<MonitorProcess>& monitored,
                             ProcessCpuTable& table, const CpuPercentFn& cpuPercent);

// The output of "ps aux" (3 s); a failed run is logged by the runner.
Result<std::string> PsAux();

// Runs `psAux` and samples its lines; a failed run samples nothing. Without
// monitored processes no line could be sampled, so ps is not run at all.
Status UpdateCommonProcessStat(const std::vector<MonitorProcess>& monitored, ProcessCpuTable& table,
                               const CpuPercentFn& cpuPercent, const std::function<Result<std::string>()>& psAux);

// Stores the CPU percentage of the agent itself (`selfPid`; a negative value
// as 0) and, when `getUpdaterPid` finds exactly one updater, of the updater.
Status UpdateProcessStat(ProcessCpuTable& table, int32_t selfPid, const CpuPercentFn& cpuPercent,
                         const std::function<Result<std::string>()>& getUpdaterPid);

}  // namespace agent::funcs
