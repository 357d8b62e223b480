#pragma once

// Collected values as plain rows, so a test compares a whole result with one
// table.

#include <ostream>
#include <string>
#include <vector>

#include "funcs/metric_value.h"
#include "proto/orvane3.pb.h"

namespace agent::testing {

struct Row {
  std::string metric;
  double value = 0;
  std::string tags;

  bool operator==(const Row& other) const {
    return metric == other.metric && value == other.value && tags == other.tags;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.metric << " " << row.value << " [" << row.tags << "]}";
}

// Every value must be a gauge: a test of the rows also checks the type.
inline std::vector<Row> Rows(const std::vector<MetricValuePtr>& values) {
  std::vector<Row> rows;
  for (const auto& v : values) {
    rows.push_back(
        {v->metric() + (v->metrictype() == "gauge" ? "" : " (type " + v->metrictype() + ")"), v->value(), v->tags()});
  }
  return rows;
}

}  // namespace agent::testing
