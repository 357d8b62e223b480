#include "funcs/load.h"

#include "funcs/gauges.h"
#include "log/log.h"
#include "sys/loadavg.h"

namespace agent::funcs {

CollectResult LoadAvgMetrics() { return LoadAvgMetricsAt("/"); }

CollectResult LoadAvgMetricsAt(const std::string& root) {
  Result<sys::Loadavg> read = sys::LoadAvg(root);
  if (!read.ok()) {
    log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", read.error().message);
    return std::nullopt;
  }
  const sys::Loadavg& load = read.value();
  ProLoadAvg1Min().Set(load.Avg1min);
  ProLoadAvg5Min().Set(load.Avg5min);
  ProLoadAvg15Min().Set(load.Avg15min);

  const std::vector<std::string> noTags;
  return std::vector<MetricValuePtr>{
      NewMetricValue("sys.host.loadavg1min", load.Avg1min, "gauge", noTags),
      NewMetricValue("sys.host.loadavg5min", load.Avg5min, "gauge", noTags),
      NewMetricValue("sys.host.loadavg15min", load.Avg15min, "gauge", noTags),
  };
}

}  // namespace agent::funcs
