/*
 * Takes whole-host process snapshots and keeps the last two, so that callers can compare them.
 * Current and Recent share one cached pair and differ only in the age they accept; a reading that
 * is too old is replaced under the lock, so concurrent callers wait and then share the new one.
 */
#include "sys/process_table.h"

#include <utility>

#include "common/file.h"
#include "sys/meminfo.h"

namespace agent::sys {

Result<ProcessSnapshot> ReadProcessSnapshot(const HostPaths& paths, Clock& clock) {
  Result<std::vector<int32_t>> pids = Pids(paths);
  if (!pids.ok()) return pids.error();
  ProcessSnapshot snapshot;
  snapshot.TakenAt = clock.Monotonic();
  snapshot.TakenAtWall = clock.Now();
  snapshot.Rows.reserve(pids.value().size());
  for (int32_t pid : pids.value()) {
    const Process p(paths, pid);
    ProcessRow row;
    row.Pid = pid;
    // Errors are stored in the row: a process that ended after the listing keeps its row and does
    // not fail the snapshot.
    row.Stat = p.Stat();
    row.Cmdline = p.Cmdline();
    snapshot.Rows.push_back(std::move(row));
  }
  Result<std::string> procStat = file::ToString(paths.Proc("stat"));
  snapshot.BootTime = procStat.ok() ? ParseBootTime(procStat.value()) : Result<uint64_t>(procStat.error());
  Result<Mem> mem = MemInfo(paths);
  if (!mem.ok()) {
    snapshot.MemTotalKb = mem.error();
  } else if (mem.value().MemTotal == 0) {
    // Turned into an error, so a stored total is never 0.
    snapshot.MemTotalKb = Error{"MemTotal is 0 in meminfo"};
  } else {
    snapshot.MemTotalKb = mem.value().MemTotal;
  }
  return snapshot;
}

ProcessTable::ProcessTable(HostPaths paths, Clock& clock, std::chrono::nanoseconds reuseWithin)
    : paths_(std::move(paths)), clock_(clock), reuseWithin_(reuseWithin) {}

Result<ProcessReading> ProcessTable::Current() { return readingWithin(reuseWithin_); }

Result<ProcessReading> ProcessTable::Recent() { return readingWithin(2 * reuseWithin_); }

Result<ProcessReading> ProcessTable::readingWithin(std::chrono::nanoseconds age) {
  std::lock_guard lock(mu_);
  if (latest_.Now != nullptr && clock_.Monotonic() - latest_.Now->TakenAt < age) return latest_;
  Result<ProcessSnapshot> read = ReadProcessSnapshot(paths_, clock_);
  if (!read.ok()) return read.error();
  // Reached only after a successful read; a failed one leaves both snapshots as they were.
  latest_.Before = std::move(latest_.Now);
  latest_.Now = std::make_shared<const ProcessSnapshot>(std::move(read).value());
  return latest_;
}

}  // namespace agent::sys
