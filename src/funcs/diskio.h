#pragma once

// Disk I/O rates per device, from the two newest samples of /proc/diskstats.
// The history task samples every second (UpdateDiskStats, right after the
// CPU sampler); the disk I/O collector (IOStatsMetrics) turns each device's
// pair into rates, so they describe the last second or so before it ran.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "funcs/collector.h"
#include "sys/diskstats.h"
#include "sys/host_paths.h"
#include "sys/kernel_release.h"

namespace agent::config {
class Source;
}  // namespace agent::config

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// A device's two newest samples.
struct DiskStatsPair {
  sys::DiskStats newest;
  std::optional<sys::DiskStats> previous;  // absent after the device's first sample

  bool operator==(const DiskStatsPair&) const = default;
};

using DiskStatsTable = std::unordered_map<std::string, DiskStatsPair>;

// The differences newest - previous of one counter, as unsigned 64-bit
// numbers (a counter that went backwards wraps around).
uint64_t IOReadSectors(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOReadRequests(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOWriteRequests(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOWriteSectors(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOMsecTotal(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOReadMerged(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOWriteMerged(const sys::DiskStats& newest, const sys::DiskStats& previous);
// Milliseconds per completed request over the period, truncated; 0 when no
// request completed. The sums do not overflow.
uint64_t IOAwait(const sys::DiskStats& newest, const sys::DiskStats& previous);
// Whole milliseconds between the two samples; 0 when the wall clock went
// back between them, so such a pair yields nothing.
uint64_t TS(const sys::DiskStats& newest, const sys::DiskStats& previous);

using IOAccessor = uint64_t (*)(const sys::DiskStats& newest, const sys::DiskStats& previous);

// The two newest samples of every device. The agent owns one, written by the
// history task and read by the disk I/O collector and the HTTP debug route.
class DiskHistory {
 public:
  // Takes one reading. A device sampled again within the same wall-clock
  // second keeps its pair. When the number of devices read differs from the
  // number in the table, the table is rebuilt from this reading, so devices
  // that vanished are dropped; the known ones keep their history.
  void Push(std::vector<sys::DiskStats> reading);

  // `accessor` applied to the device's pair; 0 when the device is not in the
  // table or has no previous sample.
  uint64_t IODelta(const std::string& device, IOAccessor accessor) const;

  // A copy of the table, taken under the read lock.
  DiskStatsTable GetDiskStats() const;

  // Eight values per device selected by `collector.diskstats.deviceName`
  // (white list, then black list) whose pair spans at least one whole second,
  // with the disk I/O gauges of `gauges` set; no list when no device
  // qualifies. A value computed from a counter that went backwards between
  // the samples (reset or wrapped) is left out, and its gauge keeps what it
  // had.
  CollectResult IOStatsMetrics(const config::Source& config, metrics::Gauges& gauges) const;

 private:
  mutable std::shared_mutex dsLock;
  DiskStatsTable diskStatsMap;  // guarded by dsLock
};

// Samples <procfs>/diskstats into `history`; a failed reading is logged and
// leaves the history unchanged.
Status UpdateDiskStats(DiskHistory& history, const sys::HostPaths& paths, const sys::KernelRelease& release,
                       Clock& clock);
// The same from a kept-open <procfs>/diskstats (the one-second sampler's).
Status UpdateDiskStats(DiskHistory& history, file::RereadFile& diskstats, const sys::KernelRelease& release,
                       Clock& clock);

}  // namespace agent::funcs
