#include "funcs/net.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/gauges.h"

namespace agent::funcs {
namespace {

// Dropped packets in percent of the packets of the period, in whole percent
// truncated; 0 for a period without packets.
int64_t droppedPercent(int64_t dropped, int64_t packets) { return packets == 0 ? 0 : dropped * 100 / packets; }

double perSecond(int64_t delta, int64_t seconds) { return static_cast<double>(delta) / static_cast<double>(seconds); }

}  // namespace

int64_t NetInBytes(const sys::NetIf& newest, const sys::NetIf& previous) { return newest.InBytes - previous.InBytes; }

int64_t NetOutBytes(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.OutBytes - previous.OutBytes;
}

int64_t NetInPackages(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.InPackages - previous.InPackages;
}

int64_t NetOutPackages(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.OutPackages - previous.OutPackages;
}

int64_t NetInDropped(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.InDropped - previous.InDropped;
}

int64_t NetOutDropped(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.OutDropped - previous.OutDropped;
}

int64_t NetInErrors(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.InErrors - previous.InErrors;
}

int64_t NetOutErrors(const sys::NetIf& newest, const sys::NetIf& previous) {
  return newest.OutErrors - previous.OutErrors;
}

int64_t NetTS(const sys::NetIf& newest, const sys::NetIf& previous) {
  return std::chrono::duration_cast<std::chrono::seconds>(newest.TS - previous.TS).count();
}

void NetHistory::Push(std::vector<sys::NetIf> reading) {
  std::unique_lock lock(isLock);
  lastRead.clear();
  for (sys::NetIf& nif : reading) {
    lastRead.insert(nif.Iface);
    auto [it, inserted] = ifaceStatsMap.try_emplace(nif.Iface);
    NetIfPair& pair = it->second;
    if (!inserted) {
      pair.previous = std::move(pair.newest);
    }
    pair.newest = std::move(nif);
  }
}

int64_t NetHistory::NetDelta(const std::string& iface, NetAccessor accessor) const {
  std::shared_lock lock(isLock);
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end() || !it->second.previous) {
    return 0;
  }
  return accessor(it->second.newest, *it->second.previous);
}

CollectResult NetHistory::NetMetrics(metrics::Gauges& gauges) const {
  // Held for the whole run: every value of an interface comes from one pair.
  std::shared_lock lock(isLock);
  bool anyPair = false;
  std::vector<MetricValuePtr> values;
  std::vector<prometheus::Labels> live;
  for (const auto& [name, pair] : ifaceStatsMap) {
    if (!pair.previous) {
      continue;
    }
    anyPair = true;
    const sys::NetIf& newest = pair.newest;
    const sys::NetIf& previous = *pair.previous;
    const int64_t seconds = NetTS(newest, previous);
    const int64_t inPackets = NetInPackages(newest, previous);
    const int64_t outPackets = NetOutPackages(newest, previous);
    const int64_t inDropped = NetInDropped(newest, previous);
    const int64_t outDropped = NetOutDropped(newest, previous);
    const double inBytes = perSecond(NetInBytes(newest, previous), seconds);
    const double outBytes = perSecond(NetOutBytes(newest, previous), seconds);
    const double inPercent = (newest.InPercent - previous.InPercent) / static_cast<double>(seconds);
    const double outPercent = (newest.OutPercent - previous.OutPercent) / static_cast<double>(seconds);

    const std::vector<std::string> tags{"iface=" + name};
    auto add = [&](const char* metric, double value) {
      values.push_back(NewMetricValue(metric, value, "gauge", tags));
    };
    add(define::NetInBytes, inBytes);
    add(define::NetOutBytes, outBytes);
    add(define::NetInPackets, perSecond(inPackets, seconds));
    add(define::NetOutPackets, perSecond(outPackets, seconds));
    add(define::NetInErrors, perSecond(NetInErrors(newest, previous), seconds));
    add(define::NetOutErrors, perSecond(NetOutErrors(newest, previous), seconds));
    add(define::NetInDropped, static_cast<double>(inDropped));
    add(define::NetOutDropped, static_cast<double>(outDropped));
    // Names containing "vent" send no utilisation values; their utilisation
    // gauges are set all the same.
    if (name.find("vent") == std::string::npos) {
      add(define::NetInPercent, inPercent);
      add(define::NetOutPercent, outPercent);
    }
    add(define::NetInDroppedPercent, static_cast<double>(droppedPercent(inDropped, inPackets)));
    add(define::NetOutDroppedPercent, static_cast<double>(droppedPercent(outDropped, outPackets)));

    if (lastRead.count(name) == 0) {
      continue;
    }
    const prometheus::Labels labels{{"iface", name}};
    live.push_back(labels);
    gauges.ProNetInBytes().Add(labels).Set(inBytes);
    gauges.ProNetOutBytes().Add(labels).Set(outBytes);
    gauges.ProNetInPercent().Add(labels).Set(inPercent);
    gauges.ProNetOutPercent().Add(labels).Set(outPercent);
  }
  if (!anyPair) {
    return std::nullopt;
  }
  gauges.RetainOnly({&gauges.ProNetInBytes(), &gauges.ProNetOutBytes(), &gauges.ProNetInPercent(),
                     &gauges.ProNetOutPercent()},
                    live);
  return values;
}

Status UpdateIfStats(NetHistory& history, const sys::HostPaths& paths, const config::Source& config, Clock& clock) {
  Result<std::vector<sys::NetIf>> reading = sys::NetIfs(paths, config.Get()->Collector().ifaceprefix, clock);
  if (!reading.ok()) {
    log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.error().message);
    return reading.error();
  }
  history.Push(std::move(reading).value());
  return Status();
}

}  // namespace agent::funcs
