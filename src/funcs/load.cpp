/*
 * Reads the three load averages once and hands them on twice, to the gauges and as a list of
 * metric values.
 */
#include "funcs/load.h"

#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "sys/loadavg.h"

namespace agent::funcs {

CollectResult LoadAvgMetrics(const sys::HostPaths& paths, metrics::Gauges& gauges) {
  Result<sys::Loadavg> read = sys::LoadAvg(paths);
  if (!read.ok()) {
    log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", read.error().message);
    return std::nullopt;
  }
  const sys::Loadavg& load = read.value();
  // Reached only after a good read, so a failure leaves the gauges as they were. They get the
  // reading unrounded, while NewMetricValue rounds: 0.27 is reported as 0.3.
  gauges.ProLoadAvg1Min().Set(load.Avg1min);
  gauges.ProLoadAvg5Min().Set(load.Avg5min);
  gauges.ProLoadAvg15Min().Set(load.Avg15min);

  const std::vector<std::string> noTags;
  return std::vector<MetricValuePtr>{
      NewMetricValue(define::LoadAvg1Min.Name, load.Avg1min, "gauge", noTags),
      NewMetricValue(define::LoadAvg5Min.Name, load.Avg5min, "gauge", noTags),
      NewMetricValue(define::LoadAvg15Min.Name, load.Avg15min, "gauge", noTags),
  };
}

}  // namespace agent::funcs
