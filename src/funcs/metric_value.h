#pragma once

// A collected sample is the wire record itself, shared by reference from the
// collector through the send queue into a request or a spill file.

#include <memory>
#include <string>
#include <vector>

#include "proto/orvane3.pb.h"

namespace agent {

using MetricValue = orvane3::TransferRequest_MetricValue;
using MetricValuePtr = std::shared_ptr<MetricValue>;

}  // namespace agent

namespace agent::funcs {

// A new value of `metric` with `val` rounded to one decimal, the given type and
// the tags joined by ","; endpoint, timestamp and frequency are stamped later.
MetricValuePtr NewMetricValue(const std::string& metric, double val, const std::string& metricType,
                              const std::vector<std::string>& tags);

}  // namespace agent::funcs
