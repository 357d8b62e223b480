#pragma once

// The five readings of the host the status page charts beside the delivery
// path, taken from the gauges the collectors set on every cycle, so the
// history costs no reading of its own: the whole machine's CPU busy share,
// memory in use, the 1-minute load, the busiest disk's utilisation and the
// busiest interface's traffic. A reading whose collector has not set its
// gauge yet is absent.

#include <optional>
#include <string>

namespace agent::metrics {

class Gauges;

struct HostReading {
  std::optional<double> cpuBusyPercent;
  std::optional<double> memUsedPercent;
  std::optional<double> load1;
  std::optional<double> diskUtilPercent;
  std::string disk;  // the device of diskUtilPercent
  std::optional<double> netBytesPerSecond;  // received and sent together
  std::string iface;  // the interface of netBytesPerSecond

  bool operator==(const HostReading&) const = default;
};

// The readings as `gauges` hold them now. The load gauge exists from start
// on and reads 0 until the load collector's first cycle.
HostReading ReadHost(Gauges& gauges);

}  // namespace agent::metrics
