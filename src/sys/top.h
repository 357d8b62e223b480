#pragma once

// The five busiest processes as "top" lists them, with their open descriptors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sys/shell_run.h"

namespace agent::sys {

inline constexpr const char* kTopCmd = "top -bn1|head -20";
inline constexpr std::chrono::milliseconds kTopCmdTimeout{5000};

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;  // entries of the descriptor directory, "." and ".." included
};

// The words of at most five process lines of top's output: the lines after
// the column header ("PID USER"), without lines of fewer than 12 words and
// without top's own line.
std::vector<std::vector<std::string_view>> TopProcessLines(std::string_view output);

// The entries of the descriptor directory of the process whose id top
// printed as `pid`, counted as "ls -f /proc/PID/fd/|wc -l" counts them ("."
// and ".." included; 0 when the directory cannot be read).
using FdCounter = std::function<int64_t(std::string_view pid)>;

// The counter on the process directory `procRoot`: the same count as the
// command, without starting three processes for each of the five lines. The
// agent counts under "/proc", the directory top and the command read,
// whatever procfs root the collectors are configured with.
FdCounter ProcFdCounter(std::string procRoot);

// Runs top and, for each of its process lines, counts the open descriptors;
// a line whose numbers cannot be read is dropped. Fails when top cannot run.
Result<std::vector<TopUsage>> Top(const ShellRunner& run, const FdCounter& countFds);

// The full name of a process whose name top shortened (ending in "+"), read
// from its status file; `process` itself when that fails or is empty.
std::string postProcessName(uint32_t pid, const std::string& process, const ShellRunner& run);

}  // namespace agent::sys
