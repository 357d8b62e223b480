#pragma once

// The agent's own liveness, CPU and memory, and its updater's when exactly one
// updater runs.

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "funcs/collector.h"
#include "funcs/process_cpu_table.h"
#include "sys/host_paths.h"

namespace agent::funcs {

// The resident set size of `pid` in MiB (bytes shifted right by 20).
Result<uint64_t> GetMemUsage(const sys::HostPaths& paths, int32_t pid);

// "sys.host.agent.alive" 1, the agent's CPU % (from `cpu`, refreshed by the
// process history) and memory in MiB; then, when `getUpdaterPid` finds the
// updater, its CPU % and memory. A missing reading counts as 0. Always a list.
CollectResult AgentMetrics(const sys::HostPaths& paths, const ProcessCpuTable& cpu, int32_t selfPid,
                           const std::function<Result<std::string>()>& getUpdaterPid);

}  // namespace agent::funcs
