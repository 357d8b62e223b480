/*
 * Reports space and inode use for each mount that the configured filter lets through. DfMetrics
 * lists the mounts, asks for their statistics through a guard with a time limit, converts each
 * answer with BuildDeviceUsage and passes it to appendUsage, which fills both the value list and
 * the gauges. Along the way it gathers the label sets that are still current, and at the end the
 * gauges are cut down to those.
 */
#include "funcs/df.h"

#include <map>
#include <memory>
#include <vector>

#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "sys/counters.h"
#include "sys/mounts.h"
#include "sys/numbers.h"

namespace agent::funcs {
namespace {

// The kernel never reports more free than total; if one did, the used count
// would wrap around to an absurd size.
uint64_t minusOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void appendUsage(const DeviceUsage& u, std::vector<MetricValuePtr>& values, metrics::Gauges& gauges,
                 std::vector<prometheus::Labels>& live) {
  const std::vector<std::string> tags = {"device=" + u.MountDevice, "mount=" + u.MountPoint};
  auto add = [&](const define::Metric& metric, double value) {
    values.push_back(NewMetricValue(metric.Name, value, "gauge", tags));
  };
  add(define::DiskUsed, static_cast<double>(u.BlocksUsed));
  add(define::DiskFree, static_cast<double>(u.BlocksFree));
  add(define::DiskUsedPercent, u.BlocksUsedPercent);
  add(define::DiskFreePercent, u.BlocksFreePercent);
  add(define::DiskFsReadOnly, u.ReadOnly);
  // A filesystem that reports no inodes sends only the five values above. It sets no gauges and
  // adds no entry to the live list.
  if (u.InodesAll == 0) {
    return;
  }
  add(define::DiskInodesUsed, static_cast<double>(u.InodesUsed));
  add(define::DiskInodesFree, static_cast<double>(u.InodesFree));
  add(define::DiskInodesUsedPercent, u.InodesUsedPercent);
  add(define::DiskInodesFreePercent, u.InodesFreePercent);

  const std::map<std::string, std::string> labels = {{"device", u.MountDevice}, {"mount", u.MountPoint}};
  // Recorded together with the gauges set below, so that the clean-up at the end of DfMetrics
  // keeps them.
  live.push_back(labels);
  gauges.ProDfFree().Add(labels).Set(static_cast<double>(u.BlocksFree));
  gauges.ProDfUsed().Add(labels).Set(static_cast<double>(u.BlocksUsed));
  gauges.ProDfFreePercent().Add(labels).Set(u.BlocksFreePercent);
  gauges.ProDfUsedPercent().Add(labels).Set(u.BlocksUsedPercent);
  gauges.ProInodesFree().Add(labels).Set(static_cast<double>(u.InodesFree));
  gauges.ProInodesUsed().Add(labels).Set(static_cast<double>(u.InodesUsed));
  gauges.ProInodesFreePercent().Add(labels).Set(u.InodesFreePercent);
  gauges.ProInodesUsedPercent().Add(labels).Set(u.InodesUsedPercent);
}

}  // namespace

DeviceUsage BuildDeviceUsage(const MountEntry& entry, const sys::FsStats& stats) {
  DeviceUsage u;
  u.MountDevice = entry.MountDevice;
  u.MountPoint = entry.MountPoint;

  const uint64_t usedBlocks = minusOrZero(stats.blocks, stats.bfree);
  // Byte counts past 16 EiB (no filesystem has them) stay at the top.
  u.BlocksAll = sys::SaturatingMul(stats.blocks, stats.frsize);
  u.BlocksUsed = sys::SaturatingMul(usedBlocks, stats.frsize);
  u.BlocksFree = sys::SaturatingMul(stats.bavail, stats.frsize);
  // Percentages are relative to used plus available blocks, which leaves out free blocks that
  // ordinary users may not take. With blocks 1000, bfree 300 and bavail 250, used is 700 and
  // usable 950, so about 73.7 percent is used, not 70. Block counts are divided here, so byte
  // values held at their maximum do not distort the result.
  const double used = static_cast<double>(usedBlocks);
  const double usable = used + static_cast<double>(stats.bavail);
  // Nothing used and nothing available counts as full, which also avoids 0 / 0.
  u.BlocksUsedPercent = usable == 0 ? 100 : 100 * used / usable;
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;

  u.InodesAll = stats.files;
  u.InodesUsed = minusOrZero(stats.files, stats.ffree);
  u.InodesFree = stats.ffree;
  u.InodesUsedPercent =
      stats.files == 0 ? 100 : 100 * static_cast<double>(u.InodesUsed) / static_cast<double>(stats.files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;

  // The flag arrives as text; text that does not parse gives 0.
  Result<double> readOnly = sys::ParseFloat(entry.ReadOnly);
  u.ReadOnly = readOnly.ok() ? readOnly.value() : 0;
  return u;
}

DfCollector::DfCollector(sys::StatfsGuard& statfs, std::chrono::milliseconds timeout)
    : statfs_(statfs), timeout_(timeout) {}

// The filter is rebuilt on every run, so a bad expression would otherwise be logged each time. The
// set remembers the expressions already reported, and insert tells whether this one is new.
void DfCollector::logInvalidOnce(const MountFilter& filter) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const RegexpList::Rejected& rejected : filter.Invalid()) {
    if (loggedInvalid_.insert(rejected.expression).second) {
      log::ERROR("[funcs][DfMetrics] invalid regular expression in collector.filesys, it matches nothing:",
                 rejected.expression, rejected.error);
    }
  }
}

CollectResult DfCollector::DfMetrics(const sys::HostPaths& paths, const config::Source& config,
                                     metrics::Gauges& gauges) {
  // Holding the pointer keeps this configuration alive for the whole run.
  const std::shared_ptr<const config::GlobalConfig> cfg = config.Get();
  const MountFilter filter(config::OrEmpty(cfg->Collector().filesys));
  logInvalidOnce(filter);

  Result<std::vector<MountEntry>> entries = ListMountPoint(paths, filter);
  if (!entries.ok()) {
    log::ERROR("[funcs][DfMetrics] get disk mount point failed:", entries.error().message);
    // Leaves before the gauge clean-up, so a failed listing does not wipe the existing series.
    return std::nullopt;
  }

  std::vector<MetricValuePtr> values;
  std::vector<prometheus::Labels> live;
  for (const MountEntry& entry : entries.value()) {
    // The path is unescaped only for the lookup, since the mount table writes a space as \040;
    // tags and labels keep the text as listed.
    sys::StatfsGuard::Answer answer = statfs_.Stat(paths.Root(sys::UnescapeMountPath(entry.MountPoint)), timeout_);
    // A mount that hangs or fails to answer is still mounted: its series stay.
    const prometheus::Labels mounted = {{"device", entry.MountDevice}, {"mount", entry.MountPoint}};
    if (answer.outcome == sys::StatfsGuard::Outcome::kBusy) {
      live.push_back(mounted);
      continue;  // logged when it timed out
    }
    if (!answer.stats.ok()) {
      live.push_back(mounted);
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", answer.stats.error().message, entry.MountDevice,
                 entry.MountPoint);
      continue;
    }
    const DeviceUsage usage = BuildDeviceUsage(entry, answer.stats.value());
    // Such a mount is not added to the live list either.
    if (usage.BlocksAll == 0) {
      continue;  // a pseudo filesystem without blocks
    }
    appendUsage(usage, values, gauges, live);
  }
  // Has to follow the loop, once the live list is complete; label sets of mounts that have gone
  // are dropped here.
  gauges.RetainOnly({&gauges.ProDfFree(), &gauges.ProDfUsed(), &gauges.ProDfFreePercent(), &gauges.ProDfUsedPercent(),
                     &gauges.ProInodesFree(), &gauges.ProInodesUsed(), &gauges.ProInodesFreePercent(),
                     &gauges.ProInodesUsedPercent()},
                    live);
  // No values at all is reported as a failure and not as an empty list, even if the listing itself
  // succeeded.
  if (values.empty()) {
    return std::nullopt;
  }
  return values;
}

}  // namespace agent::funcs
