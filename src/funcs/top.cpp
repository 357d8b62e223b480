#include "funcs/top.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/top.h"

namespace agent::funcs {

CollectResult Top(const sys::ShellRunner& run, const sys::FdCounter& countFds) {
  Result<std::vector<sys::TopUsage>> top = sys::Top(run, countFds);
  if (!top.ok()) {
    log::ERROR("[funcs][Top] get top5 info failed:", top.error().message);
    return std::nullopt;
  }
  if (top.value().empty()) return std::nullopt;
  std::vector<MetricValuePtr> values;
  for (const sys::TopUsage& usage : top.value()) {
    const std::vector<std::string> tags = {"pid=" + std::to_string(usage.Pid) + ",process=" + usage.Process +
                                           ",user=" + usage.User};
    values.push_back(NewMetricValue(define::TopProcessCpuUsage, usage.Cpu, "gauge", tags));
    values.push_back(NewMetricValue(define::TopProcessMemoryUsage, usage.Mem, "gauge", tags));
    values.push_back(NewMetricValue(define::TopProcessOpenFile, usage.File, "gauge", tags));
  }
  return values;
}

}  // namespace agent::funcs
