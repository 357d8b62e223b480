#pragma once

// Reading of /proc/net/dev: the traffic counters of every network interface
// with its link speed from sysfs. The network collector keeps two readings and
// computes rates from them (funcs/net.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

// One interface line of /proc/net/dev with the link use it stands for.
struct NetIf {
  std::string Iface;

  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;

  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;

  // Receive plus transmit.
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;

  // The share, in percent, of one second of link capacity that all bytes
  // since boot represent: cumulative like the counters, so the difference of
  // two readings over their distance in seconds is the link utilisation.
  // 0 when the speed is unknown.
  double InPercent = 0;
  double OutPercent = 0;

  // When the record was completed.
  std::chrono::system_clock::time_point TS;
};

// The interfaces of /proc/net/dev in file order, counters and totals only.
// Skipped: lines without ":" (the headers), names that begin with none of
// `onlyPrefix` (when it is not empty), lines without exactly 16 counters, and
// interfaces that never carried a packet (receive and transmit packets both
// "0"). A counter that is not a number reads 0.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& onlyPrefix);

// The link speed in Mbit/s from the text of a sysfs "speed" file; none when
// the trimmed text is not an integer or is 0 (the speed is unknown).
std::optional<int64_t> ParseLinkSpeed(std::string_view text);

// 100 × bytes × 8 / (speedMbits × 1000000); a negative speed, as a link that is
// down reports, goes into the formula as it is.
double LinkPercent(int64_t bytes, int64_t speedMbits);

// Reads <procfs>/net/dev and every selected interface's
// <sysfs>/class/net/<iface>/speed (percentages 0 where that is missing or
// unknown), stamped with `clock`'s current time. The error is a failed read of
// /proc/net/dev.
Result<std::vector<NetIf>> NetIfs(const HostPaths& paths, const std::vector<std::string>& onlyPrefix, Clock& clock);

}  // namespace agent::sys
