#pragma once

// CPU time shares per logical CPU and for the whole machine, from the two
// newest samples of /proc/stat. The history task samples every second
// (UpdateCpuStat); the CPU collector (CpuMetrics) turns the newest pair into
// percentages, so they describe the last second or so before it ran.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "funcs/collector.h"

namespace agent::funcs {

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
  // the kernel already counts in user and nice.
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

// Reads <root>/proc/stat; a failure is logged here.
Result<ProcStat> CurrentProcStat();
Result<ProcStat> CurrentProcStatAt(const std::string& root);

// The ten shares, in percent, of one CPU line over the period from `older` to
// `newer`. An empty period gives NaN. Only iowait guards against a counter
// that went backwards (0 and a warning).
double cpuUsage(const CpuUsage& newer, const CpuUsage& older);
double cpuIdleUsage(const CpuUsage& newer, const CpuUsage& older);
double cpuIowait(const CpuUsage& newer, const CpuUsage& older);
double cpuIrq(const CpuUsage& newer, const CpuUsage& older);
double cpuSoftIrq(const CpuUsage& newer, const CpuUsage& older);
double cpuUser(const CpuUsage& newer, const CpuUsage& older);
double cpuNice(const CpuUsage& newer, const CpuUsage& older);
double cpuSystem(const CpuUsage& newer, const CpuUsage& older);
double cpuSteal(const CpuUsage& newer, const CpuUsage& older);
double cpuGuest(const CpuUsage& newer, const CpuUsage& older);

// The newest and the previous reading; either may be absent.
using ProcStatPair = std::pair<std::optional<ProcStat>, std::optional<ProcStat>>;

// The two newest readings of /proc/stat. The process keeps one (below); tests
// make their own.
class CpuHistory {
 public:
  // Pushes a new reading. A CPU whose clock did not move since the last
  // reading keeps its previous pair, so its shares repeat those of the last
  // period in which it ran instead of being computed over an empty period.
  void Push(ProcStat reading);

  // True once two readings were pushed.
  bool Prepared() const;

  // Copies of the newest and the previous reading.
  ProcStatPair Stats() const;

  // The ten shares of every CPU line with the soft-interrupt counts, and the
  // CPU gauges set; an empty list before the second reading.
  CollectResult Metrics() const;

 private:
  mutable std::shared_mutex psLock;
  // Slot 0 the newest reading, slot 1 the one before. Entries of slot 0 are
  // changed by Push (under the write lock) on their way to slot 1.
  std::array<std::shared_ptr<ProcStat>, 2> procStatHistory;  // guarded by psLock
};

// Samples /proc/stat into the process's history; a failed reading leaves it
// unchanged (and was logged).
Status UpdateCpuStat();
Status UpdateCpuStatAt(const std::string& root);

bool CpuPrepared();

// The process's newest and previous reading, for the HTTP debug route.
ProcStatPair GetProcStats();

// The CPU collector over the process's history.
CollectResult CpuMetrics();

}  // namespace agent::funcs
