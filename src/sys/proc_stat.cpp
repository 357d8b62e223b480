/*
 * Walks a /proc/stat text line by line, tells by the first word what a line holds and gathers the
 * values in one ProcStat. A bad number does not fail the parse but leaves its field at 0, so only
 * a failed read gives an error. Both readers end in the same parser, which copies the names it
 * keeps, so its result does not point into the text.
 */
#include "sys/proc_stat.h"

#include <vector>

#include "common/file.h"
#include "log/log.h"
#include "sys/counters.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

// words[0] is the CPU name, so the values start at index 1. From "cpu0 10 x 5", User is 10, Nice
// stays 0, System is 5 and Total is 15.
void parseCpuFields(const std::vector<std::string_view>& words, CpuUsage& cpu) {
  uint64_t* columns[] = {&cpu.User, &cpu.Nice,    &cpu.System, &cpu.Idle, &cpu.Iowait,
                         &cpu.Irq,  &cpu.SoftIrq, &cpu.Steal,  &cpu.Guest};
  for (size_t i = 1; i < words.size(); ++i) {
    Result<uint64_t> value = ParseUint(words[i]);
    if (!value.ok()) {
      log::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", value.error().message);
      continue;
    }
    cpu.Total = SaturatingAdd(cpu.Total, value.value());
    // Columns after the ninth have no field of their own and count in Total only.
    if (i <= std::size(columns)) {
      *columns[i - 1] = value.value();
    }
  }
}

uint64_t numberOr0(std::string_view word) {
  Result<uint64_t> value = ParseUint(word);
  return value.ok() ? value.value() : 0;
}

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  for (std::string_view line : Lines(text)) {
    std::vector<std::string_view> words = Fields(line);
    // The branches below rely on words[1] being there.
    if (words.size() < 2) {
      continue;
    }
    std::string_view first = words[0];
    if (first.size() >= 3 && first.substr(0, 3) == "cpu") {
      CpuUsage cpu;
      parseCpuFields(words, cpu);
      stat.Cpus[std::string(first)] = cpu;
    } else if (first == "ctxt") {
      stat.Ctxt = numberOr0(words[1]);
    } else if (first == "processes") {
      stat.Processes = numberOr0(words[1]);
    } else if (first == "procs_running") {
      stat.ProcsRunning = numberOr0(words[1]);
    } else if (first == "procs_blocked") {
      stat.ProcsBlocked = numberOr0(words[1]);
    }
  }
  return stat;
}

Result<ProcStat> CurrentProcStat(const HostPaths& paths) {
  file::RereadFile procStat(paths.Proc("stat"));
  return CurrentProcStat(procStat);
}

Result<ProcStat> CurrentProcStat(file::RereadFile& procStat) {
  Result<std::string_view> text = procStat.Read();
  if (!text.ok()) {
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.error().message);
    return text.error();
  }
  return ParseProcStat(text.value());
}

}  // namespace agent::sys
