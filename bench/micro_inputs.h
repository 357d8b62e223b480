#pragma once

// Inputs shared by the micro-benchmarks: values shaped as the collectors
// produce them (a catalogue metric, a handful of tags, one decimal), stamped
// with endpoint, timestamp and frequency as the collection cycle does.

#include <string>

#include "cache/delivery_env.h"
#include "metrics/metric_value.h"

namespace agent::bench {

// The i-th of a cycle of values from the cpu, disk, network, process and
// load collectors; consecutive indexes give different metrics and tags.
MetricValuePtr CollectedValue(int i);

// `n` values CollectedValue(0) ... CollectedValue(n - 1).
cache::Batch CollectedBatch(int n);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace agent::bench
