#pragma once

// A process-statistics reader over procfs: the process list and, per process,
// its argument vector, parent, state, open files, start time, resident memory
// and CPU use. Every file is read under the host paths' procfs root, so tests
// and a containerised agent read another /proc.
//
// A process can end between two reads; the error of any read of a process
// that is gone carries "no such file or directory" (ProcessGone), the text the
// process matcher tells an ended process by.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

// The text every error of a vanished process contains.
inline constexpr std::string_view kProcessGone = "no such file or directory";

// Whether `error` says that the process (or the file asked for) is gone.
bool ProcessGone(const Error& error);

// The fields of /proc/PID/stat the agent uses.
struct PidStat {
  int32_t Pid = 0;
  std::string Comm;  // the name between the parentheses, blanks and ")" included
  char State = 0;    // R, S, D, Z, T, I, ...
  int32_t Ppid = 0;
  uint64_t Utime = 0;      // clock ticks in user mode
  uint64_t Stime = 0;      // clock ticks in kernel mode
  uint64_t StartTime = 0;  // clock ticks after boot
  uint64_t NumThreads = 0;  // threads of the process; 0 when the text stops before it
  uint64_t RssPages = 0;    // resident pages; likewise
};

// Parses one /proc/PID/stat text. The command name may hold blanks and ")",
// so the fields are counted from the last ")" on.
Result<PidStat> ParsePidStat(std::string_view text);

// The NUL-separated argument vector of /proc/PID/cmdline; an empty text (a
// kernel thread) gives none.
std::vector<std::string> ParseCmdline(std::string_view text);

// The resident pages, the second field of /proc/PID/statm.
Result<uint64_t> ParseStatmResident(std::string_view text);

// The "btime" line of /proc/stat: boot time in Unix seconds.
Result<uint64_t> ParseBootTime(std::string_view procStat);

// The machine constants the readings are scaled by.
struct ProcUnits {
  int64_t ticksPerSecond = 100;  // USER_HZ
  int64_t pageSize = 4096;       // bytes
};

// The units of this host (sysconf).
ProcUnits HostUnits();

// CPU use in percent of one CPU between two tick counts taken `elapsed`
// apart; 0 for a window of no time and when the counter went back.
double CpuPercentBetween(uint64_t ticksBefore, uint64_t ticksAfter, std::chrono::nanoseconds elapsed,
                         int64_t ticksPerSecond);

// One process, by pid, read under `paths`. It holds no handle: every call
// reads the files anew.
class Process {
 public:
  Process(const HostPaths& paths, int32_t pid, ProcUnits units = HostUnits());

  int32_t Pid() const { return pid_; }

  Result<std::vector<std::string>> Cmdline() const;
  Result<PidStat> Stat() const;
  // The state letter as text (one character).
  Result<std::string> Status() const;
  Result<int32_t> Ppid() const;
  // Number of entries of /proc/PID/fd.
  Result<int64_t> NumOpenFiles() const;
  // Resident set size in bytes (statm resident pages × page size).
  Result<uint64_t> RssBytes() const;
  // CPU use in percent over `window`: two readings of utime+stime with a
  // pause of `window` on `clock` between them, against the elapsed monotonic
  // time.
  Result<double> CpuPercent(Clock& clock, std::chrono::nanoseconds window) const;

 private:
  Result<std::string> read(std::string_view file) const;

  HostPaths paths_;
  int32_t pid_;
  ProcUnits units_;
};

// The process ids of <procfs>: its entries whose names are all digits, in
// ascending order.
Result<std::vector<int32_t>> Pids(const HostPaths& paths);

// The process `pid` when its <procfs>/PID directory exists; the error of a
// missing one carries kProcessGone.
Result<Process> OpenProcess(const HostPaths& paths, int32_t pid);

}  // namespace agent::sys
