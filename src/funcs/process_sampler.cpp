/*
 * Measures CPU percentages and stores them in the process CPU table. For monitored processes it
 * builds each command text, gathers the matching pids per record and only then measures them one
 * after another; for the agent it measures itself first and its updater second. The measurement is
 * passed in as a function, so the samplers do not depend on a host or clock.
 */
#include "funcs/process_sampler.h"

#include "funcs/process_name_set.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/process.h"

namespace agent::funcs {
namespace {

// A pid as "ps" or "pgrep" print it; the error worded as Go's Atoi words it.
Result<int32_t> atoi(std::string_view word) {
  Result<uint64_t> value = sys::ParseUint(word);
  // A pid has to fit int32_t: 2147483647 is accepted, while 2147483648 fails with the same error
  // as text that is no number.
  if (!value.ok() || value.value() > static_cast<uint64_t>(INT32_MAX)) {
    return Error{"strconv.Atoi: parsing \"" + std::string(word) + "\": invalid syntax"};
  }
  return static_cast<int32_t>(value.value());
}

}  // namespace

double GetPIDCPUPercent(const sys::HostPaths& paths, Clock& clock, int32_t pid) {
  Result<sys::Process> p = sys::OpenProcess(paths, pid);
  if (!p.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n", p.error().message.c_str());
    // Failure is reported as 0, so the caller cannot tell it from an idle process; only the log
    // shows the difference.
    return 0;
  }
  Result<double> percent = p.value().CpuPercent(clock, kCpuWindow);
  if (!percent.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n", percent.error().message.c_str());
    return 0;
  }
  return percent.value();
}

std::string PsCommand(const sys::ProcessRow& row) {
  if (!row.Cmdline.ok()) return "";
  const std::vector<std::string>& args = row.Cmdline.value();
  // An empty but readable command line falls back to the name from stat, as in "[kthreadd]". If
  // stat is unreadable too, the text is empty and the sampler skips the row.
  if (args.empty()) return row.Stat.ok() ? "[" + row.Stat.value().Comm + "]" : "";
  std::string text = args[0];
  for (size_t i = 1; i < args.size(); ++i) text += " " + args[i];
  return text;
}

void SampleCommonProcessStat(const sys::ProcessSnapshot& snapshot, const std::vector<MonitorProcess>& monitored,
                             ProcessCpuTable& table, const CpuPercentFn& cpuPercent) {
  std::vector<const std::string*> names;
  for (const MonitorProcess& record : monitored) names.push_back(&record.ProcessName);
  const ProcessNameSet set(names);
  // Pids are grouped by record first, so measuring follows the order of the records and not that
  // of the rows.
  std::vector<std::vector<int32_t>> pids(monitored.size());
  std::vector<size_t> hits;
  for (const sys::ProcessRow& row : snapshot.Rows) {
    const std::string command = PsCommand(row);
    if (command.empty()) continue;
    set.Find(command, hits);
    for (size_t hit : hits) pids[hit].push_back(row.Pid);
  }
  for (const std::vector<int32_t>& record : pids) {
    // With GetPIDCPUPercent each call waits for the window, so 30 pids take about 30 seconds. A
    // pid matched by two records is measured twice, and the later value stays.
    for (int32_t pid : record) table.addProcessStat(pid, cpuPercent(pid));
  }
}

Status UpdateCommonProcessStat(const std::vector<MonitorProcess>& monitored, ProcessCpuTable& table,
                               const CpuPercentFn& cpuPercent,
                               const std::function<Result<sys::ProcessReading>()>& processes) {
  if (monitored.empty()) return {};
  Result<sys::ProcessReading> reading = processes();
  if (!reading.ok()) return reading.error();
  SampleCommonProcessStat(*reading.value().Now, monitored, table, cpuPercent);
  return {};
}

Status UpdateProcessStat(ProcessCpuTable& table, int32_t selfPid, const CpuPercentFn& cpuPercent,
                         const std::function<Result<std::string>()>& getUpdaterPid) {
  const double self = cpuPercent(selfPid);
  // Stored before the updater is looked up, so a missing updater fails the call without losing the
  // agent's own figure.
  table.addProcessStat(selfPid, self < 0 ? 0 : self);
  Result<std::string> updater = getUpdaterPid();
  if (!updater.ok()) return updater.error();
  Result<int32_t> pid = atoi(updater.value());
  if (!pid.ok()) return pid.error();
  table.addProcessStat(pid.value(), cpuPercent(pid.value()));
  return {};
}

}  // namespace agent::funcs
