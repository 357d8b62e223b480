#pragma once

// CPU time shares per logical CPU and for the whole machine, from the two
// newest samples of /proc/stat. The history task samples every second
// (UpdateCpuStat); the CPU collector (CpuMetrics) turns the newest pair into
// percentages, so they describe the last second or so before it ran.

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "common/result.h"
#include "funcs/collector.h"
#include "sys/host_paths.h"
#include "sys/proc_stat.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// The ten shares, in percent, of one CPU line over the period from `older` to
// `newer`. An empty period gives NaN. Only iowait guards against a counter
// that went backwards (0 and a warning).
double cpuUsage(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuIdleUsage(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuIowait(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuIrq(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuSoftIrq(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuUser(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuNice(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuSystem(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuSteal(const sys::CpuUsage& newer, const sys::CpuUsage& older);
double cpuGuest(const sys::CpuUsage& newer, const sys::CpuUsage& older);

// The newest and the previous reading; either may be absent.
using ProcStatPair = std::pair<std::optional<sys::ProcStat>, std::optional<sys::ProcStat>>;

// The two newest readings of /proc/stat. The agent owns one, written by the
// history task and read by the CPU collector and the HTTP debug route.
class CpuHistory {
 public:
  // Pushes a new reading. A CPU whose clock did not move since the last
  // reading keeps its previous pair, so its shares repeat those of the last
  // period in which it ran instead of being computed over an empty period.
  void Push(sys::ProcStat reading);

  // True once two readings were pushed.
  bool CpuPrepared() const;

  // Copies of the newest and the previous reading.
  ProcStatPair GetProcStats() const;

  // The ten shares of every CPU line with the soft-interrupt counts, the CPU
  // gauges of `gauges` set; an empty list before the second reading. A line
  // with a counter other than iowait that went backwards since the previous
  // reading is skipped (and logged) this time.
  CollectResult CpuMetrics(metrics::Gauges& gauges) const;

 private:
  mutable std::shared_mutex psLock;
  // Slot 0 the newest reading, slot 1 the one before. Entries of slot 0 are
  // changed by Push (under the write lock) on their way to slot 1.
  std::array<std::shared_ptr<sys::ProcStat>, 2> procStatHistory;  // guarded by psLock
};

// Samples <procfs>/stat into `history`; a failed reading leaves it unchanged
// (and was logged).
Status UpdateCpuStat(CpuHistory& history, const sys::HostPaths& paths);
// The same from a kept-open <procfs>/stat (the one-second sampler's).
Status UpdateCpuStat(CpuHistory& history, file::RereadFile& procStat);

}  // namespace agent::funcs
