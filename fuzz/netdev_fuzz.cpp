// The text of /proc/net/dev, read for every interface and for a prefix
// list, and the same bytes as the text of a sysfs "speed" file. Then two
// readings (see two_readings.h) through the network collector's rates, at
// several distances in time, the clock going back included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/net.h"
#include "metrics/gauges.h"
#include "sys/netdev.h"
#include "two_readings.h"

namespace {

using std::chrono::milliseconds;

// The percentages as the reader computes them, on a link of `speed` Mbit/s.
std::vector<agent::sys::NetIf> reading(std::string_view text, int64_t speed, std::chrono::system_clock::time_point ts) {
  std::vector<agent::sys::NetIf> ifs = agent::sys::ParseNetDev(text, {});
  for (agent::sys::NetIf& nif : ifs) {
    nif.InPercent = agent::sys::LinkPercent(nif.InBytes, speed);
    nif.OutPercent = agent::sys::LinkPercent(nif.OutBytes, speed);
    nif.TS = ts;
  }
  return ifs;
}

void rates(std::string_view older, std::string_view newer) {
  agent::metrics::Gauges gauges;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (milliseconds apart : {milliseconds(60000), milliseconds(1000), milliseconds(999), milliseconds(-60000)}) {
    agent::funcs::NetHistory history;
    history.Push(reading(older, 1000, t0));
    history.Push(reading(newer, -1, t0 + apart));
    if (agent::funcs::CollectResult values = history.NetMetrics(gauges)) agent::fuzz::RequireFinite(*values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kPrefixes{"eth", "bond"};
  agent::sys::ParseNetDev(text, {});
  for (const auto& netIf : agent::sys::ParseNetDev(text, kPrefixes)) {
    agent::sys::LinkPercent(netIf.InBytes, 1000);
  }
  if (auto speed = agent::sys::ParseLinkSpeed(text)) {
    agent::sys::LinkPercent(int64_t{1} << 40, *speed);
  }
  const auto [first, second] = agent::fuzz::SplitReadings(text);
  rates(first, second);
  rates(second, first);
  return 0;
}
