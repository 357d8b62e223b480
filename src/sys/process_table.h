#pragma once

// One reading of the host's process table, shared by everything that looks at
// all processes in a collection cycle: the monitored names, the state and
// thread counts and the busiest processes. Each process's stat and cmdline
// are read once per reading, so a cycle costs one pass over the processes
// whatever the number of monitored names.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "sys/host_paths.h"
#include "sys/process.h"

namespace agent::sys {

// One process as read: a field that could not be read holds the reader's
// error (kProcessGone when the process ended between the listing and the
// read).
struct ProcessRow {
  int32_t Pid = 0;
  Result<PidStat> Stat = Error{"not read"};
  Result<std::vector<std::string>> Cmdline = Error{"not read"};
};

struct ProcessSnapshot {
  std::vector<ProcessRow> Rows;  // ascending pid
  std::chrono::steady_clock::time_point TakenAt;
  std::chrono::system_clock::time_point TakenAtWall;
  // From <procfs>/stat and <procfs>/meminfo, read once for every process.
  Result<uint64_t> BootTime = Error{"not read"};    // Unix seconds
  Result<uint64_t> MemTotalKb = Error{"not read"};  // KiB
};

// Lists <procfs> and reads every process's stat and cmdline; fails only when
// the directory cannot be listed.
Result<ProcessSnapshot> ReadProcessSnapshot(const HostPaths& paths, Clock& clock);

// The latest reading and the one before it (null before the second reading),
// which the busiest-process ranking measures CPU use between.
struct ProcessReading {
  std::shared_ptr<const ProcessSnapshot> Now;
  std::shared_ptr<const ProcessSnapshot> Before;
};

// The table of one host, read at most once per cycle: a reading younger than
// `reuseWithin` is handed to every caller, so the collectors of groups that
// tick together share it. Safe for concurrent use; a caller that arrives
// during a reading waits for it.
class ProcessTable {
 public:
  ProcessTable(HostPaths paths, Clock& clock, std::chrono::nanoseconds reuseWithin);

  const HostPaths& Paths() const { return paths_; }

  // The shared reading, or the error of listing the process directory.
  Result<ProcessReading> Current();

  // A reading up to twice `reuseWithin` old (one collection interval), for
  // the samplers whose own loops do not tick with the collectors: which
  // processes exist changes little within an interval, and they need not
  // read the table once more.
  Result<ProcessReading> Recent();

 private:
  const HostPaths paths_;
  Clock& clock_;
  const std::chrono::nanoseconds reuseWithin_;
  std::mutex mu_;
  Result<ProcessReading> readingWithin(std::chrono::nanoseconds age);

  ProcessReading latest_;  // guarded by mu_
};

}  // namespace agent::sys
