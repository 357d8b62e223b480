/*
 * Reports the processes that sys::Top picks from the cycle's process reading, as CPU, memory and
 * open-file gauges under one tag string for each process.
 */
#include "funcs/top.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/top.h"

namespace agent::funcs {

CollectResult Top(sys::ProcessTable& table, const sys::FdCounter& countFds) {
  Result<sys::ProcessReading> reading = table.Current();
  // A failed reading passes its error on, so the check below handles both failures.
  Result<std::vector<sys::TopUsage>> top =
      reading.ok() ? sys::Top(reading.value(), table.Paths(), countFds) : Result<std::vector<sys::TopUsage>>(reading.error());
  if (!top.ok()) {
    log::ERROR("[funcs][Top] get top5 info failed:", top.error().message);
    return std::nullopt;
  }
  if (top.value().empty()) return std::nullopt;
  std::vector<MetricValuePtr> values;
  for (const sys::TopUsage& usage : top.value()) {
    // One string holds all three tags: pid 42, process sshd and user root give
    // "pid=42,process=sshd,user=root".
    const std::vector<std::string> tags = {"pid=" + std::to_string(usage.Pid) + ",process=" + usage.Process +
                                           ",user=" + usage.User};
    values.push_back(NewMetricValue(define::TopProcessCpuUsage, usage.Cpu, "gauge", tags));
    values.push_back(NewMetricValue(define::TopProcessMemoryUsage, usage.Mem, "gauge", tags));
    values.push_back(NewMetricValue(define::TopProcessOpenFile, usage.File, "gauge", tags));
  }
  return values;
}

}  // namespace agent::funcs
