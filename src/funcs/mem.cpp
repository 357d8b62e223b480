/*
 * Derives used and free memory, and the percentages for memory and swap, from one meminfo reading.
 * MemMetrics does the reading and passes the result to MemValues, which needs no file and can be
 * called with a reading made by hand. Gauges and returned values come from the same computed
 * numbers, but swap appears only in the returned values.
 */
#include "funcs/mem.h"

#include <cstdio>

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "sys/counters.h"
#include "sys/meminfo.h"
#include "sys/numbers.h"

namespace agent::funcs {
namespace {

// part / whole in percent with one decimal, 0 for an empty whole.
double percentOf(uint64_t part, uint64_t whole) {
  // A host without swap has a total of 0, and dividing by it would give NaN; both swap percentages
  // read 0 there.
  if (whole == 0) {
    return 0;
  }
  char text[64];
  // The product is formed in double, so 100 times a large byte count cannot wrap around. 1 of 3
  // prints as "33.3", and reading the text back gives the rounded number.
  std::snprintf(text, sizeof text, "%.1f", 100 * static_cast<double>(part) / static_cast<double>(whole));
  Result<double> rounded = sys::ParseFloat(text);
  return rounded.ok() ? rounded.value() : 0;
}

}  // namespace

CollectResult MemMetrics(const sys::HostPaths& paths, metrics::Gauges& gauges) {
  Result<sys::Mem> read = sys::MemInfo(paths);
  if (!read.ok()) {
    log::ERROR("[funcs][MemMetrics] get memory info failed:", read.error().message);
    // Returning before MemValues means a failed read neither registers nor changes a gauge.
    return std::nullopt;
  }
  return MemValues(read.value(), gauges);
}

std::vector<MetricValuePtr> MemValues(const sys::Mem& mem, metrics::Gauges& gauges) {
  // A zero MemAvailable counts as not reported, and the estimate is the sum of the other three.
  // With MemFree 1000, Buffers 200 and Cached 1800, free is 3000; of a total of 8000 that leaves
  // 5000 used, or 37.5 and 62.5 percent. The saturating additions stop at the largest value
  // instead of wrapping to a small one.
  uint64_t free = mem.MemAvailable != 0 ? mem.MemAvailable
                                        : sys::SaturatingAdd(sys::SaturatingAdd(mem.MemFree, mem.Buffers), mem.Cached);
  // Without MemAvailable the sum of free, buffers and cache can pass the total
  // on odd kernels; used memory then reads 0 rather than wrapping around.
  uint64_t used = mem.MemTotal > free ? mem.MemTotal - free : 0;
  double freePercent = percentOf(free, mem.MemTotal);
  double usedPercent = percentOf(used, mem.MemTotal);
  double swapFreePercent = percentOf(mem.SwapFree, mem.SwapTotal);
  double swapUsedPercent = percentOf(mem.SwapUsed, mem.SwapTotal);

  const metrics::Gauges::MemGauges& memGauges = gauges.RegisterMemGauges();
  memGauges.ProMemUsed.Set(static_cast<double>(used));
  memGauges.ProMemFree.Set(static_cast<double>(free));
  memGauges.ProMemUsedPercent.Set(usedPercent);
  memGauges.ProMemFreePercent.Set(freePercent);

  const std::vector<std::string> noTags;
  return {
      NewMetricValue(define::MemUsed, static_cast<double>(used), "gauge", noTags),
      NewMetricValue(define::MemFree, static_cast<double>(free), "gauge", noTags),
      NewMetricValue(define::MemSwapUsed, static_cast<double>(mem.SwapUsed), "gauge", noTags),
      NewMetricValue(define::MemSwapFree, static_cast<double>(mem.SwapFree), "gauge", noTags),
      NewMetricValue(define::MemFreePercent, freePercent, "gauge", noTags),
      NewMetricValue(define::MemUsedPercent, usedPercent, "gauge", noTags),
      NewMetricValue(define::MemSwapFreePercent, swapFreePercent, "gauge", noTags),
      NewMetricValue(define::MemSwapUsedPercent, swapUsedPercent, "gauge", noTags),
  };
}

}  // namespace agent::funcs
