#pragma once

// The process CPU table: the latest CPU percentage of each sampled process.
// The history samplers write it; the process monitor and the agent self
// metrics read it. Entries are overwritten, never removed.

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "common/result.h"

namespace agent::funcs {

class ProcessCpuTable {
 public:
  // Stores `cpu` under `pid`, replacing an older value.
  void addProcessStat(int32_t pid, double cpu);

  // The value under `pid`; a pid never stored is logged and fails with
  // "[getProcessStat] GProcessCPUMap no this pid".
  Result<double> getProcessStat(int32_t pid) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int32_t, double> cpu_;  // guarded by mu_
};

}  // namespace agent::funcs
