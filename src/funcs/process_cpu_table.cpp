/*
 * Keeps one CPU figure per pid behind a reader-writer lock: storing takes it exclusively, lookups
 * share it, and an absent pid is an error rather than 0.
 */
#include "funcs/process_cpu_table.h"

#include <mutex>

#include "log/log.h"

namespace agent::funcs {

void ProcessCpuTable::addProcessStat(int32_t pid, double cpu) {
  std::unique_lock lock(mu_);
  cpu_[pid] = cpu;
}

Result<double> ProcessCpuTable::getProcessStat(int32_t pid) const {
  std::shared_lock lock(mu_);
  auto it = cpu_.find(pid);
  if (it == cpu_.end()) {
    log::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return Error{"[getProcessStat] GProcessCPUMap no this pid"};
  }
  return it->second;
}

}  // namespace agent::funcs
