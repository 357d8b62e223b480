// The text of /proc/diskstats with the kernel release it is read against.
// Input: the release, a line feed, then the file's text; without a line feed
// the whole input is the file and the release is that of a current kernel.
// The text holds two readings (see two_readings.h), which go through the disk
// I/O collector's rates at several distances in time, in both orders.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "funcs/diskio.h"
#include "metrics/gauges.h"
#include "sys/diskstats.h"
#include "two_readings.h"

namespace {

using std::chrono::milliseconds;

const agent::config::Source& everyDevice() {
  static const agent::config::Source* source = [] {
    agent::config::GlobalConfig cfg;
    cfg.collector.emplace().diskstats.emplace().deviceName = agent::config::BlackWhiteList{{""}, {}};
    return new agent::config::Source(cfg);
  }();
  return *source;
}

void rates(std::string_view release, std::string_view older, std::string_view newer) {
  agent::metrics::Gauges gauges;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto first = agent::sys::ParseDiskStats(older, release, t0);
  if (!first.ok()) return;
  for (milliseconds apart : {milliseconds(1600), milliseconds(60000), milliseconds(999), milliseconds(-5000)}) {
    auto second = agent::sys::ParseDiskStats(newer, release, t0 + apart);
    if (!second.ok()) return;
    agent::funcs::DiskHistory history;
    history.Push(first.value());
    history.Push(std::move(second).value());
    if (agent::funcs::CollectResult values = history.IOStatsMetrics(everyDevice(), gauges)) {
      agent::fuzz::RequireFinite(*values);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view release = "5.10.0-28-amd64";
  std::string_view text = input;
  if (auto end = input.find('\n'); end != std::string_view::npos) {
    release = input.substr(0, end);
    text = input.substr(end + 1);
  }
  agent::sys::GeneKernelVersion(release);
  agent::sys::ParseDiskStats(text, release, std::chrono::system_clock::time_point{});
  const auto [first, second] = agent::fuzz::SplitReadings(text);
  rates(release, first, second);
  rates(release, second, first);
  return 0;
}
