#include "funcs/process_sampler.h"

#include "funcs/cmd.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/process.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

constexpr std::chrono::seconds kPsTimeout{3};

// A pid as "ps" or "pgrep" print it; the error worded as Go's Atoi words it.
Result<int32_t> atoi(std::string_view word) {
  Result<uint64_t> value = sys::ParseUint(word);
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
    return 0;
  }
  Result<double> percent = p.value().CpuPercent(clock, kCpuWindow);
  if (!percent.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n", percent.error().message.c_str());
    return 0;
  }
  return percent.value();
}

std::vector<std::string> getProcessBytes(std::string_view output, const std::string& name) {
  std::vector<std::string> lines;
  for (std::string_view line : sys::Lines(output)) {
    if (line.find(name) != std::string_view::npos) lines.emplace_back(line);
  }
  return lines;
}

void SampleCommonProcessStat(std::string_view psOutput, const std::vector<MonitorProcess>& monitored,
                             ProcessCpuTable& table, const CpuPercentFn& cpuPercent) {
  for (const MonitorProcess& record : monitored) {
    for (const std::string& line : getProcessBytes(psOutput, record.ProcessName)) {
      const std::vector<std::string_view> words = sys::Fields(line);
      if (words.size() < 4) continue;
      Result<int32_t> pid = atoi(words[1]);
      if (!pid.ok()) {
        log::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", pid.error().message);
        continue;
      }
      table.addProcessStat(pid.value(), cpuPercent(pid.value()));
    }
  }
}

Result<std::string> PsAux() { return getCmdOutBytes("ps aux", kPsTimeout); }

Status UpdateCommonProcessStat(const std::vector<MonitorProcess>& monitored, ProcessCpuTable& table,
                               const CpuPercentFn& cpuPercent, const std::function<Result<std::string>()>& psAux) {
  if (monitored.empty()) return {};
  Result<std::string> ps = psAux();
  if (!ps.ok()) return ps.error();
  SampleCommonProcessStat(ps.value(), monitored, table, cpuPercent);
  return {};
}

Status UpdateProcessStat(ProcessCpuTable& table, int32_t selfPid, const CpuPercentFn& cpuPercent,
                         const std::function<Result<std::string>()>& getUpdaterPid) {
  const double self = cpuPercent(selfPid);
  table.addProcessStat(selfPid, self < 0 ? 0 : self);
  Result<std::string> updater = getUpdaterPid();
  if (!updater.ok()) return updater.error();
  Result<int32_t> pid = atoi(updater.value());
  if (!pid.ok()) return pid.error();
  table.addProcessStat(pid.value(), cpuPercent(pid.value()));
  return {};
}

}  // namespace agent::funcs
