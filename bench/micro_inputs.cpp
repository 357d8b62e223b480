/*
 * Builds the values the micro-benchmarks feed to the code they measure, and the scratch directory
 * they write in. An index picks one of six shapes in rotation and also derives the reading and
 * timestamp, so equal indexes give equal contents.
 */
#include "micro_inputs.h"

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "funcs/metric_value.h"
#include "proto/orvane3.pb.h"

namespace agent::bench {
namespace {

struct Shape {
  const char* metric;
  std::vector<std::string> tags;
};

// What a cycle of the built-in collectors hands the send queue, one of each.
const std::array<Shape, 6>& shapes() {
  static const std::array<Shape, 6> table{{
      {"sys.host.cpu.usage", {"cpu=cpu3"}},
      {"sys.host.disk.df.used.percent", {"device=/dev/sda1", "mount=/data", "fstype=ext4"}},
      {"sys.host.disk.io.read.bytes", {"device=nvme0n1"}},
      {"sys.host.net.in.bytes", {"iface=eth0", "speed=10000"}},
      {"sys.host.process.cpu.usage", {"process=nginx", "pid=14231", "user=www-data", "cmd=nginx: worker process"}},
      {"sys.host.loadavg5min", {}},
  }};
  return table;
}

}  // namespace

MetricValuePtr CollectedValue(int i) {
  const Shape& shape = shapes()[static_cast<size_t>(i) % shapes().size()];
  // 997 shares no factor with the six shapes, so a pairing of shape and reading passed here
  // repeats only after 5982 indexes.
  MetricValuePtr v = funcs::NewMetricValue(shape.metric, 12.345 + i % 997, "gauge", shape.tags);
  v->set_endpoint("10.20.30.40");
  // Integer division: 100 consecutive values share a second, so index 250 gets 1700000002.
  v->set_timestamp(1700000000 + i / 100);
  v->set_frequency(10);
  return v;
}

cache::Batch CollectedBatch(int n) {
  cache::Batch batch;
  batch.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    batch.push_back(CollectedValue(i));
  }
  return batch;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bench_micro_XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string and
  // becomes the path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();  // nothing to measure without a place to write
  }
  path_ = pattern;
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

}  // namespace agent::bench
