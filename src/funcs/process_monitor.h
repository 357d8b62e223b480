#pragma once

// The monitor of named processes: per monitored record, whether a process of
// that name is alive and, for each matching process, its open files, elapsed
// time, CPU, memory and resident size.
//
// A name that keeps spawning short-lived processes would make a new tag value
// per pid. So each name keeps a record of the pids it has seen: after more
// than 5 first-seen pids since the last recovery the record sleeps and its
// values carry pid -1; a run in which every matched pid was already known
// wakes it, and its values carry real pids again 180 seconds after the last
// time it was put to sleep. A name that has not matched for 8 hours starts
// over.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/expiring_cache.h"
#include "funcs/collector.h"
#include "funcs/monitored_lists.h"
#include "funcs/process_cpu_table.h"
#include "sys/process.h"
#include "sys/process_table.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// The record of one monitored process name.
struct ProcHistoryWithName {
  explicit ProcHistoryWithName(Clock& clock);

  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // put on every value of this name
  // The pids seen under this name: an entry lives 1 hour after it was last
  // set, expired ones are purged every 2 hours.
  ExpiringCache<int32_t, bool> ThreadsMap;
  int64_t sleepTime = 0;  // Unix seconds of the last sleep mark; 0 if never
  int newThreadNum = 0;   // pids first seen while awake, since the last recovery
  bool status = true;     // true: awake, false: sleeping
  bool newCreate = true;  // until first fetched from the record cache
};

class ProcessMonitor {
 public:
  // `clock` gives the wall time of the tags and etime and the monotonic time
  // of the caches; it outlives the monitor.
  explicit ProcessMonitor(Clock& clock);

  // The values of every record of `monitored`, from the cycle's reading of
  // `table`; the CPU values come from `cpu`. `gauges`' sys_host_process_alive
  // is set per name and pid, and its series of pids and names this run did
  // not see are removed. Always a list (empty when the process list is
  // unreadable).
  CollectResult ProcessMetricsSafe(sys::ProcessTable& table, const std::vector<MonitorProcess>& monitored,
                                   const ProcessCpuTable& cpu, metrics::Gauges& gauges);

  // The record of `monitorProcess`'s name: the cached one (put to sleep when
  // more than 5 new pids were seen) or a new one, not yet cached.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const MonitorProcess& monitorProcess);

  // Updates `record` for one matched `pid`, adding 1 to `stable` when a
  // sleeping record sees a pid it knows.
  void setProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid);

 private:
  int64_t nowSeconds();
  // Seconds since the process started: boot time and start ticks of the
  // reading against the wall clock.
  Result<double> elapsedSeconds(const sys::ProcessRow& row, const sys::ProcessSnapshot& snapshot,
                                const sys::ProcUnits& units);
  // Resident size in percent of the reading's MemTotal.
  static Result<double> memoryPercent(const Result<uint64_t>& rss, const sys::ProcessSnapshot& snapshot);

  Clock& clock_;
  // Records by name: an entry lives 8 hours after it was last stored,
  // expired ones are purged every 24 hours.
  ExpiringCache<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
};

}  // namespace agent::funcs
