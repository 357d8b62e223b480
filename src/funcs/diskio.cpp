/*
 * Turns successive readings of the kernel's disk counters into per-device I/O figures.
 * UpdateDiskStats takes a reading and hands it to DiskHistory::Push, which shifts a device's
 * newest sample to previous; IOStatsMetrics later walks the table, computes the rates with
 * ratesOf, sets the gauges and builds the value list. Push holds dsLock exclusively while the
 * readers share it, so no reader sees a half-updated table. Differences come in two forms: IODelta
 * with the IO functions gives raw unsigned ones that wrap, while ratesOf drops a value whose
 * counter went backwards. A device needs samples from two different wall-clock seconds before it
 * has a pair.
 */
#include "funcs/diskio.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "funcs/regexp_list.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "sys/counters.h"

namespace agent::funcs {
namespace {

constexpr uint64_t kSectorBytes = 512;  // the kernel counts 512-byte sectors whatever the device

// Push compares samples by this truncated value, not by their distance: 10.1 s and 10.9 s count as
// the same second, 10.9 s and 11.1 s as different ones. The latter pair is only 200 ms long, which
// is why IOStatsMetrics checks the duration again.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

uint64_t delta(const DiskStatsPair& pair, IOAccessor accessor) {
  return pair.previous ? accessor(pair.newest, *pair.previous) : 0;
}

// Milliseconds per completed request, truncated; 0 when no request completed.
// The sums of two counters' growths need 65 bits.
uint64_t awaitOf(uint64_t readMsec, uint64_t writeMsec, uint64_t readRequests, uint64_t writeRequests) {
  using Wide = unsigned __int128;
  // Widening the first operand makes the addition itself 128-bit; adding first and widening
  // afterwards would already have wrapped. With 30 ms of reads and 50 ms of writes over 3 + 1
  // requests the result is 80 / 4 = 20.
  const Wide requests = Wide{readRequests} + writeRequests;
  if (requests == 0) {
    return 0;
  }
  // A quotient past 64 bits (a single request against two huge counters)
  // reads as the largest value.
  return static_cast<uint64_t>(std::min<Wide>((Wide{readMsec} + writeMsec) / requests, UINT64_MAX));
}

// A pair's values, each absent when a counter it is computed from went
// backwards (reset or wrapped between the samples).
struct DiskRates {
  std::optional<uint64_t> readRequests, writeRequests;  // counts over the period
  std::optional<double> readBytes, writeBytes;          // per second
  std::optional<double> readRequestRate, writeRequestRate, await, readMerged, writeMerged;
  std::optional<double> util;  // %
};

// Needs a duration of at least 1000 ms: below that `seconds` is 0 and the integer divisions divide
// by zero. IOStatsMetrics skips such pairs before calling.
DiskRates ratesOf(const sys::DiskStats& newest, const sys::DiskStats& previous, uint64_t duration) {
  const uint64_t seconds = duration / 1000;
  auto grew = [&](uint64_t sys::DiskStats::*counter) { return sys::CounterDelta(newest.*counter, previous.*counter); };
  // Divided by the whole seconds before any multiplication, as always.
  auto perSecond = [seconds](std::optional<uint64_t> count) -> std::optional<double> {
    if (!count) return std::nullopt;
    // Integer division, so the fraction is lost: 1999 requests over 2500 ms are 1999 / 2 = 999 per
    // second.
    return static_cast<double>(*count / seconds);
  };
  auto bytesPerSecond = [seconds](std::optional<uint64_t> sectors) -> std::optional<double> {
    if (!sectors) return std::nullopt;
    // The truncation happens in sectors, so the result is a multiple of 512: 2047 sectors over 2
    // seconds give 1023 * 512 = 523776 bytes per second.
    return static_cast<double>(*sectors / seconds) * static_cast<double>(kSectorBytes);
  };
  using sys::DiskStats;
  DiskRates rates;
  rates.readRequests = grew(&DiskStats::ReadRequests);
  rates.writeRequests = grew(&DiskStats::WriteRequests);
  const std::optional<uint64_t> readMsec = grew(&DiskStats::MsecRead);
  const std::optional<uint64_t> writeMsec = grew(&DiskStats::MsecWrite);
  rates.readBytes = bytesPerSecond(grew(&DiskStats::ReadSectors));
  rates.writeBytes = bytesPerSecond(grew(&DiskStats::WriteSectors));
  rates.readRequestRate = perSecond(rates.readRequests);
  rates.writeRequestRate = perSecond(rates.writeRequests);
  // The wait mixes four counters, so one of them going backwards is enough to leave it out.
  if (readMsec && writeMsec && rates.readRequests && rates.writeRequests) {
    rates.await = perSecond(awaitOf(*readMsec, *writeMsec, *rates.readRequests, *rates.writeRequests));
  }
  rates.readMerged = perSecond(grew(&DiskStats::ReadMerged));
  rates.writeMerged = perSecond(grew(&DiskStats::WriteMerged));
  if (const std::optional<uint64_t> use = grew(&DiskStats::MsecTotal)) {
    // Uses the exact milliseconds rather than whole seconds: 300 busy ms in a 1200 ms period are
    // 25 %. The busy counter can grow by slightly more than the measured period, hence the cap at
    // 100.
    rates.util = *use > duration ? 100 : 100 * static_cast<double>(*use) / static_cast<double>(duration);
  }
  return rates;
}

}  // namespace

// This and the following functions share the IOAccessor signature, so a caller can pass one to
// IODelta to choose the counter. Nothing checks the direction: newest 5 and previous 8 give 2^64 -
// 3.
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
  return awaitOf(newest.MsecRead - previous.MsecRead, newest.MsecWrite - previous.MsecWrite,
                 IOReadRequests(newest, previous), IOWriteRequests(newest, previous));
}

uint64_t TS(const sys::DiskStats& newest, const sys::DiskStats& previous) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(newest.TS - previous.TS);
  // The sign is tested before the cast, since a negative count turned unsigned would pass for an
  // enormous period.
  return elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
}

void DiskHistory::Push(std::vector<sys::DiskStats> reading) {
  std::unique_lock lock(dsLock);
  // Only the counts are compared. If the table holds sda and sdb and the reading has sda and sdc,
  // sdc is added and sdb stays; the table then has three entries, so the next reading of two
  // devices triggers a rebuild that drops sdb.
  const bool rebuild = reading.size() != diskStatsMap.size();
  DiskStatsTable diskStatsMapTemp;
  for (sys::DiskStats& sample : reading) {
    auto known = diskStatsMap.find(sample.Device);
    if (known != diskStatsMap.end() && unixSeconds(known->second.newest.TS) == unixSeconds(sample.TS)) {
      if (rebuild) {
        // In a rebuild the untouched pair must be carried over, or the device would disappear with
        // the old table; otherwise it is already in place.
        diskStatsMapTemp.insert_or_assign(sample.Device, known->second);
      }
      continue;
    }
    // The name is copied first because the next line moves the sample, Device included, into the
    // pair.
    std::string device = sample.Device;
    DiskStatsPair shifted{std::move(sample), std::nullopt};
    if (known != diskStatsMap.end()) {
      // The old entry is left with a moved-from sample, which is harmless as that entry is either
      // overwritten below or discarded with the old table. Its own previous sample is dropped
      // here, keeping the history at two.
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
  // Held for the whole run, so the lists referenced from it stay valid even if the configuration
  // is replaced meanwhile.
  const std::shared_ptr<const config::GlobalConfig> cfg = config.Get();
  const config::BlackWhiteList& deviceName = config::OrEmpty(config::OrEmpty(cfg->Collector().diskstats).deviceName);
  // Compiled once per run; a device is reported when it matches the white
  // list and not the black list, so an empty white list reports none.
  const RegexpList white(deviceName.whitelist);
  const RegexpList black(deviceName.blacklist);

  std::vector<MetricValuePtr> values;
  std::vector<prometheus::Labels> live;
  // Taken after the expressions are compiled, so the sampler does not wait for that; from here to
  // the return Push is blocked.
  std::shared_lock lock(dsLock);
  for (const auto& [device, pair] : diskStatsMap) {
    if (!CheckRegexpList(device, white, true) || !CheckRegexpList(device, black, false)) {
      continue;
    }
    // A device is live while the history lists it, whether or not this pair
    // yields a rate.
    live.push_back({{"device", device}});
    // Every rate is over whole seconds, truncated: a device sampled once, or a
    // pair less than a second apart, yields nothing.
    if (!pair.previous) {
      continue;
    }
    const uint64_t duration = TS(pair.newest, *pair.previous);
    // Guards the division in ratesOf: a duration of 999 ms gives 0 seconds and is skipped, 1000 ms
    // gives 1.
    if (duration / 1000 == 0) {
      continue;
    }
    const DiskRates rates = ratesOf(pair.newest, *pair.previous, duration);

    const prometheus::Labels labels{{"device", device}};
    auto set = [&labels](metrics::Gauges::Family& family, const auto& value) {
      if (value) family.Add(labels).Set(static_cast<double>(*value));
    };
    set(gauges.ProIoReadRequests(), rates.readRequests);
    set(gauges.ProIoWriteRequests(), rates.writeRequests);
    set(gauges.ProIoUtil(), rates.util);
    set(gauges.ProIoReadBytes(), rates.readBytes);
    set(gauges.ProIoWriteBytes(), rates.writeBytes);

    const std::vector<std::string> tags{"device=" + device};
    auto add = [&](const define::Metric& metric, const std::optional<double>& value) {
      if (value) values.push_back(NewMetricValue(metric.Name, *value, "gauge", tags));
    };
    add(define::DiskIoRead, rates.readBytes);
    add(define::DiskIoWrite, rates.writeBytes);
    // The list carries requests per second while the gauges set above carry the count for the
    // period: 300 reads in 2 seconds are 150 here and 300 in the gauge.
    add(define::DiskIoReadReq, rates.readRequestRate);
    add(define::DiskIoWriteReq, rates.writeRequestRate);
    add(define::DiskIoWait, rates.await);
    add(define::DiskIoRrqm, rates.readMerged);
    add(define::DiskIoWrqm, rates.writeMerged);
    add(define::DiskIoUtil, rates.util);
  }
  // Runs before the empty check, so the gauge families are matched to the live devices even when
  // the run returns no list.
  gauges.RetainOnly({&gauges.ProIoReadRequests(), &gauges.ProIoWriteRequests(), &gauges.ProIoUtil(),
                     &gauges.ProIoReadBytes(), &gauges.ProIoWriteBytes()},
                    live);
  if (values.empty()) {
    return std::nullopt;
  }
  return values;
}

// Builds a reader for this one call; a caller that samples repeatedly can keep its own and use the
// other overload, which does the work for both.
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
    // Returning before Push keeps the last good samples, so the next successful reading forms a
    // pair with them over a longer period.
    return reading.error();
  }
  history.Push(std::move(reading).value());
  return Status();
}

}  // namespace agent::funcs
