#include "funcs/diskio.h"

#include <mutex>
#include <utility>

#include "config/config.h"
#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "funcs/regexp_list.h"
#include "log/log.h"
#include "metrics/gauges.h"

namespace agent::funcs {
namespace {

constexpr uint64_t kSectorBytes = 512;  // the kernel counts 512-byte sectors whatever the device

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

uint64_t delta(const DiskStatsPair& pair, IOAccessor accessor) {
  return pair.previous ? accessor(pair.newest, *pair.previous) : 0;
}

}  // namespace

uint64_t IOReadSectors(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.ReadSectors - previous.ReadSectors;
}

uint64_t IOReadRequests(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.ReadRequests - previous.ReadRequests;
}

uint64_t IOWriteRequests(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.WriteRequests - previous.WriteRequests;
}

uint64_t IOWriteSectors(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.WriteSectors - previous.WriteSectors;
}

uint64_t IOMsecTotal(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.MsecTotal - previous.MsecTotal;
}

uint64_t IOReadMerged(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.ReadMerged - previous.ReadMerged;
}

uint64_t IOWriteMerged(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  return newest.WriteMerged - previous.WriteMerged;
}

uint64_t IOAwait(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  const uint64_t requests = IOReadRequests(newest, previous) + IOWriteRequests(newest, previous);
  if (requests == 0) {
    return 0;
  }
  const uint64_t msec = (newest.MsecRead - previous.MsecRead) + (newest.MsecWrite - previous.MsecWrite);
  return msec / requests;
}

uint64_t TS(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(newest.TS - previous.TS);
  return elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
}

void DiskHistory::Push(std::vector<sys::DiskStats> reading) {
  std::unique_lock lock(dsLock);
  const bool rebuild = reading.size() != diskStatsMap.size();
  DiskStatsTable diskStatsMapTemp;
  for (sys::DiskStats& sample : reading) {
    auto known = diskStatsMap.find(sample.Device);
    if (known != diskStatsMap.end() && unixSeconds(known->second.newest.TS) == unixSeconds(sample.TS)) {
      if (rebuild) {
        diskStatsMapTemp.insert_or_assign(sample.Device, known->second);
      }
      continue;
    }
    std::string device = sample.Device;
    DiskStatsPair shifted{std::move(sample), std::nullopt};
    if (known != diskStatsMap.end()) {
      shifted.previous = std::move(known->second.newest);
    }
    if (rebuild) {
      diskStatsMapTemp.insert_or_assign(std::move(device), std::move(shifted));
    } else {
      diskStatsMap.insert_or_assign(std::move(device), std::move(shifted));
    }
  }
  if (rebuild) {
    diskStatsMap = std::move(diskStatsMapTemp);
  }
}

uint64_t DiskHistory::IODelta(const std::string& device, IOAccessor accessor) const {
  std::shared_lock lock(dsLock);
  auto pair = diskStatsMap.find(device);
  return pair == diskStatsMap.end() ? 0 : delta(pair->second, accessor);
}

DiskStatsTable DiskHistory::GetDiskStats() const {
  std::shared_lock lock(dsLock);
  return diskStatsMap;
}

CollectResult DiskHistory::IOStatsMetrics(const config::Source& config, metrics::Gauges& gauges) const {
  const std::shared_ptr<const config::GlobalConfig> cfg = config.Get();
  const config::BlackWhiteList& deviceName = config::OrEmpty(config::OrEmpty(cfg->Collector().diskstats).deviceName);
  // Compiled once per run; a device is reported when it matches the white
  // list and not the black list, so an empty white list reports none.
  const RegexpList white(deviceName.whitelist);
  const RegexpList black(deviceName.blacklist);

  std::vector<MetricValuePtr> values;
  std::vector<prometheus::Labels> live;
  std::shared_lock lock(dsLock);
  for (const auto& [device, pair] : diskStatsMap) {
    if (!CheckRegexpList(device, white, true) || !CheckRegexpList(device, black, false)) {
      continue;
    }
    // A device is live while the history lists it, whether or not this pair
    // yields a rate.
    live.push_back({{"device", device}});
    const uint64_t readSectors = delta(pair, IOReadSectors);
    const uint64_t writeSectors = delta(pair, IOWriteSectors);
    const uint64_t use = delta(pair, IOMsecTotal);
    const uint64_t readRequests = delta(pair, IOReadRequests);
    const uint64_t writeRequests = delta(pair, IOWriteRequests);
    const uint64_t await = delta(pair, IOAwait);
    const uint64_t readMerged = delta(pair, IOReadMerged);
    const uint64_t writeMerged = delta(pair, IOWriteMerged);
    const uint64_t duration = delta(pair, TS);
    // Every rate is over whole seconds, truncated: a pair less than a second
    // apart (or a device sampled once) yields nothing.
    const uint64_t seconds = duration / 1000;
    if (seconds == 0) {
      continue;
    }
    const double util = use > duration ? 100 : 100 * static_cast<double>(use) / static_cast<double>(duration);
    const uint64_t readBytes = readSectors / seconds * kSectorBytes;
    const uint64_t writeBytes = writeSectors / seconds * kSectorBytes;

    const prometheus::Labels labels{{"device", device}};
    gauges.ProIoReadRequests().Add(labels).Set(static_cast<double>(readRequests));
    gauges.ProIoWriteRequests().Add(labels).Set(static_cast<double>(writeRequests));
    gauges.ProIoUtil().Add(labels).Set(util);
    gauges.ProIoReadBytes().Add(labels).Set(static_cast<double>(readBytes));
    gauges.ProIoWriteBytes().Add(labels).Set(static_cast<double>(writeBytes));

    const std::vector<std::string> tags{"device=" + device};
    auto perSecond = [seconds](uint64_t count) { return static_cast<double>(count / seconds); };
    values.push_back(NewMetricValue(define::DiskIoRead.Name, static_cast<double>(readBytes), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoWrite.Name, static_cast<double>(writeBytes), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoReadReq.Name, perSecond(readRequests), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoWriteReq.Name, perSecond(writeRequests), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoWait.Name, perSecond(await), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoRrqm.Name, perSecond(readMerged), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoWrqm.Name, perSecond(writeMerged), "gauge", tags));
    values.push_back(NewMetricValue(define::DiskIoUtil.Name, util, "gauge", tags));
  }
  gauges.RetainOnly({&gauges.ProIoReadRequests(), &gauges.ProIoWriteRequests(), &gauges.ProIoUtil(),
                     &gauges.ProIoReadBytes(), &gauges.ProIoWriteBytes()},
                    live);
  if (values.empty()) {
    return std::nullopt;
  }
  return values;
}

Status UpdateDiskStats(DiskHistory& history, const sys::HostPaths& paths, const sys::KernelRelease& release,
                       Clock& clock) {
  file::RereadFile diskstats(paths.Proc("diskstats"));
  return UpdateDiskStats(history, diskstats, release, clock);
}

Status UpdateDiskStats(DiskHistory& history, file::RereadFile& diskstats, const sys::KernelRelease& release,
                       Clock& clock) {
  Result<std::vector<sys::DiskStats>> reading = sys::ListDiskStats(diskstats, release, clock);
  if (!reading.ok()) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.error().message);
    return reading.error();
  }
  history.Push(std::move(reading).value());
  return Status();
}

}  // namespace agent::funcs
