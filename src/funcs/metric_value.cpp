#include "funcs/metric_value.h"

#include "proto/orvane3.pb.h"

#include <charconv>
#include <cmath>

namespace agent::funcs {
namespace {

// Prints with one decimal, rounding the exact binary value to nearest (ties to
// even), and reads the text back: the value a reader of the printed form sees.
// The largest double needs 309 integer digits.
double RoundToOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  char buf[400];
  auto printed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double back = v;
  std::from_chars(buf, printed.ptr, back);
  return back;
}

}  // namespace

MetricValuePtr NewMetricValue(const std::string& metric, double val, const std::string& metricType,
                              const std::vector<std::string>& tags) {
  auto value = std::make_shared<MetricValue>();
  value->set_metric(metric);
  value->set_value(RoundToOneDecimal(val));
  value->set_metrictype(metricType);
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += tags[i];
  }
  value->set_tags(std::move(joined));
  return value;
}

}  // namespace agent::funcs
