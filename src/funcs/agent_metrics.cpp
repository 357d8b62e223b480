/*
 * Builds the gauge list by which the agent reports on itself and on its updater. The agent's own
 * three values are put together first, so trouble finding the updater only shortens the list. The
 * updater's pid arrives as text and is parsed and range-checked before the same CPU table and
 * memory helper are asked about it.
 */
#include "funcs/agent_metrics.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/process.h"

namespace agent::funcs {
namespace {

// A failed memory reading becomes 0 without a log line here, whereas failed CPU readings are
// logged by the caller.
double memOrZero(const sys::HostPaths& paths, int32_t pid) {
  Result<uint64_t> mib = GetMemUsage(paths, pid);
  return mib.ok() ? static_cast<double>(mib.value()) : 0;
}

}  // namespace

Result<uint64_t> GetMemUsage(const sys::HostPaths& paths, int32_t pid) {
  Result<uint64_t> rss = sys::Process(paths, pid).RssBytes();
  if (!rss.ok()) return rss.error();
  // The shift rounds down: 1,572,864 bytes (1.5 MiB) give 1, and anything below 1 MiB gives 0.
  return rss.value() >> 20;
}

CollectResult AgentMetrics(const sys::HostPaths& paths, const ProcessCpuTable& cpu, int32_t selfPid,
                           const std::function<Result<std::string>()>& getUpdaterPid) {
  Result<double> selfCpu = cpu.getProcessStat(selfPid);
  if (!selfCpu.ok()) log::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", selfCpu.error().message);
  const std::vector<std::string> noTags;
  std::vector<MetricValuePtr> values = {
      NewMetricValue(define::AgentAlive, 1, "gauge", noTags),
      NewMetricValue(define::AgentCpuUsage, selfCpu.ok() ? selfCpu.value() : 0, "gauge", noTags),
      NewMetricValue(define::AgentMemoryUsed, memOrZero(paths, selfPid), "gauge", noTags),
  };

  Result<std::string> updaterText = getUpdaterPid();
  Result<uint64_t> updater = updaterText.ok() ? sys::ParseUint(updaterText.value()) : updaterText.error();
  // Tested before the narrowing cast below: 2147483647 still passes, while 2147483648 would not
  // fit an int32_t.
  if (!updater.ok() || updater.value() > static_cast<uint64_t>(INT32_MAX)) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:",
               updater.ok() ? "pid out of range: " + updaterText.value() : updater.error().message);
    return values;
  }
  const auto updaterPid = static_cast<int32_t>(updater.value());
  Result<double> updaterCpu = cpu.getProcessStat(updaterPid);
  if (!updaterCpu.ok()) {
    log::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", updaterCpu.error().message);
  }
  values.push_back(
      NewMetricValue(define::AgentUpdateCpuUsage, updaterCpu.ok() ? updaterCpu.value() : 0, "gauge", noTags));
  values.push_back(NewMetricValue(define::AgentUpdateMemoryUsed, memOrZero(paths, updaterPid), "gauge", noTags));
  return values;
}

}  // namespace agent::funcs
