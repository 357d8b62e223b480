#pragma once

// Space and inode usage of the mounted filesystems that "collector"."filesys"
// selects: the collector DfMetrics of its own group, run every transfer
// interval.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "config/config.h"
#include "funcs/collector.h"
#include "funcs/mount_list.h"
#include "sys/fs_stats.h"
#include "sys/host_paths.h"
#include "sys/statfs_guard.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// The usage of one mount, block figures in bytes, percentages 0 to 100.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;  // available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 read-only, 0 writable
};

// The usage of `entry` from the statfs figures of its mount point. The used
// share counts the blocks reserved for the superuser as neither used nor
// free, as df does; it is 100 when nothing is used or available.
DeviceUsage BuildDeviceUsage(const MountEntry& entry, const sys::FsStats& stats);

// The filesystem collector. What it keeps between runs only protects the
// host and the log: the statfs calls still hung on a mount (in the guard it
// is handed) and the invalid expressions already logged.
class DfCollector {
 public:
  // How long one statfs may take before its mount is skipped.
  static constexpr std::chrono::milliseconds kStatfsTimeout{5000};

  // `statfs` outlives the collector.
  explicit DfCollector(sys::StatfsGuard& statfs, std::chrono::milliseconds timeout = kStatfsTimeout);

  // Five values for every selected mount that reports blocks, four more and
  // the eight filesystem gauges of `gauges` for one that also reports inodes.
  // Mount points are statted below the root of `paths` and reported as the
  // mount table names them. No list when the mount table cannot be read or
  // nothing qualifies. A mount whose statfs failed is logged and left out;
  // one whose statfs hangs is logged once and left out until it returns.
  CollectResult DfMetrics(const sys::HostPaths& paths, const config::Source& config, metrics::Gauges& gauges);

 private:
  void logInvalidOnce(const MountFilter& filter);

  sys::StatfsGuard& statfs_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::set<std::string> loggedInvalid_;  // guarded by mu_
};

}  // namespace agent::funcs
