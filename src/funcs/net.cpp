/*
 * Turns successive readings of the interface counters into rates, counts and percentages for each
 * interface. UpdateIfStats takes a reading and pushes it into a NetHistory, which holds up to two
 * records per interface; NetMetrics later runs NetRatesOf over each complete pair, builds the
 * metric values and sets the gauges. An interface therefore yields nothing before its second
 * reading. A figure that cannot be computed travels as an empty optional from the small helpers up
 * to NetMetrics, which skips it. Push takes the history's lock exclusively, while the two readers
 * share it.
 */
#include "funcs/net.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "sys/counters.h"

namespace agent::funcs {
namespace {

// The growth of one counter of the pair; none when it went backwards.
std::optional<uint64_t> growth(const sys::NetIf& newest, const sys::NetIf& previous, int64_t sys::NetIf::*counter) {
  return sys::CounterDelta(newest.*counter, previous.*counter);
}

// A count over the period per second; none without a growth or without a
// period of at least one whole second (the clock went back, or two samples
// fell within one second).
std::optional<double> perSecond(std::optional<uint64_t> delta, int64_t seconds) {
  // The period is already truncated to whole seconds, so samples 0.9 s apart arrive as 0 and must
  // not reach the division. A growth of 3000 over 60 seconds gives 50.
  if (!delta || seconds <= 0) return std::nullopt;
  return static_cast<double>(*delta) / static_cast<double>(seconds);
}

std::optional<double> count(std::optional<uint64_t> delta) {
  if (!delta) return std::nullopt;
  return static_cast<double>(*delta);
}

// The change of a cumulative utilisation over the period, per second; it is
// computed from the byte counter, so it exists only where that grew.
std::optional<double> utilisation(std::optional<uint64_t> bytes, double newest, double previous, int64_t seconds) {
  // Only the presence of `bytes` counts here, not its amount. Cumulative values of 120 and then
  // 180 over 60 seconds give 1.
  if (!bytes || seconds <= 0) return std::nullopt;
  return (newest - previous) / static_cast<double>(seconds);
}

// Dropped packets in percent of the packets of the period, in whole percent
// truncated; 0 for a period without packets.
std::optional<double> droppedPercent(std::optional<uint64_t> dropped, std::optional<uint64_t> packets) {
  if (!dropped || !packets) return std::nullopt;
  return sys::TruncatedPercent(*dropped, *packets);
}

// The differences as unsigned numbers, so that no pair of counters overflows
// the signed result; a counter that went backwards reads negative.
int64_t difference(int64_t newest, int64_t previous) {
  // Unsigned subtraction wraps modulo 2^64, where signed overflow would be undefined. Going from
  // 100 down to 40 wraps to 2^64 - 60, which the cast turns into -60.
  return static_cast<int64_t>(static_cast<uint64_t>(newest) - static_cast<uint64_t>(previous));
}

}  // namespace

NetRates NetRatesOf(const sys::NetIf& newest, const sys::NetIf& previous) {
  using sys::NetIf;
  const int64_t seconds = NetTS(newest, previous);
  // These growths are named because they are used more than once or in pairs: the byte growths
  // also decide whether the utilisation exists, and the packet growths are the base of the dropped
  // percentages.
  const std::optional<uint64_t> inBytes = growth(newest, previous, &NetIf::InBytes);
  const std::optional<uint64_t> outBytes = growth(newest, previous, &NetIf::OutBytes);
  const std::optional<uint64_t> inPackets = growth(newest, previous, &NetIf::InPackages);
  const std::optional<uint64_t> outPackets = growth(newest, previous, &NetIf::OutPackages);
  const std::optional<uint64_t> inDropped = growth(newest, previous, &NetIf::InDropped);
  const std::optional<uint64_t> outDropped = growth(newest, previous, &NetIf::OutDropped);
  return NetRates{
      .inBytes = perSecond(inBytes, seconds),
      .outBytes = perSecond(outBytes, seconds),
      .inPackets = perSecond(inPackets, seconds),
      .outPackets = perSecond(outPackets, seconds),
      .inErrors = perSecond(growth(newest, previous, &NetIf::InErrors), seconds),
      .outErrors = perSecond(growth(newest, previous, &NetIf::OutErrors), seconds),
      .inDropped = count(inDropped),
      .outDropped = count(outDropped),
      .inPercent = utilisation(inBytes, newest.InPercent, previous.InPercent, seconds),
      .outPercent = utilisation(outBytes, newest.OutPercent, previous.OutPercent, seconds),
      .inDroppedPercent = droppedPercent(inDropped, inPackets),
      .outDroppedPercent = droppedPercent(outDropped, outPackets),
  };
}

// Unlike NetRatesOf, which leaves out a counter that went backwards, this accessor and those below
// return the signed difference as it is. Their common signature is NetAccessor, so each can be
// handed to NetDelta.
int64_t NetInBytes(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.InBytes, previous.InBytes);
}

int64_t NetOutBytes(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.OutBytes, previous.OutBytes);
}

int64_t NetInPackages(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.InPackages, previous.InPackages);
}

int64_t NetOutPackages(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.OutPackages, previous.OutPackages);
}

int64_t NetInDropped(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.InDropped, previous.InDropped);
}

int64_t NetOutDropped(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.OutDropped, previous.OutDropped);
}

int64_t NetInErrors(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.InErrors, previous.InErrors);
}

int64_t NetOutErrors(const sys::NetIf& newest, const sys::NetIf& previous) {
  return difference(newest.OutErrors, previous.OutErrors);
}

int64_t NetTS(const sys::NetIf& newest, const sys::NetIf& previous) {
  // The cast truncates toward zero: 59.9 s counts as 59, and a clock set back by half a second
  // counts as 0. NetRatesOf uses the result as its divisor.
  return std::chrono::duration_cast<std::chrono::seconds>(newest.TS - previous.TS).count();
}

void NetHistory::Push(std::vector<sys::NetIf> reading) {
  std::unique_lock lock(isLock);
  // Rebuilt from nothing on each push, so that an interface absent from this reading drops out of
  // the set while its pair stays in the map.
  lastRead.clear();
  for (sys::NetIf& nif : reading) {
    // The name is needed here and for the map key, so both uses must come before the record is
    // moved away at the end of the loop body.
    lastRead.insert(nif.Iface);
    auto [it, inserted] = ifaceStatsMap.try_emplace(nif.Iface);
    NetIfPair& pair = it->second;
    // The newest record has to move to `previous` before it is overwritten. After readings A, B
    // and C the pair is B and C; after A alone, `previous` is still empty.
    if (!inserted) {
      pair.previous = std::move(pair.newest);
    }
    pair.newest = std::move(nif);
  }
}

int64_t NetHistory::NetDelta(const std::string& iface, NetAccessor accessor) const {
  std::shared_lock lock(isLock);
  auto it = ifaceStatsMap.find(iface);
  // A result of 0 can thus mean either that there is no pair or that the counter did not change;
  // the caller cannot tell them apart.
  if (it == ifaceStatsMap.end() || !it->second.previous) {
    return 0;
  }
  // The accessor gets references into the map, so it runs while the shared lock is held and must
  // not push to this history.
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
    const NetRates rates = NetRatesOf(pair.newest, *pair.previous);
    const std::vector<std::string> tags{"iface=" + name};
    // Leaves out a missing value instead of sending 0, which would look like an idle interface.
    auto add = [&](const char* metric, const std::optional<double>& value) {
      if (value) values.push_back(NewMetricValue(metric, *value, "gauge", tags));
    };
    add(define::NetInBytes, rates.inBytes);
    add(define::NetOutBytes, rates.outBytes);
    add(define::NetInPackets, rates.inPackets);
    add(define::NetOutPackets, rates.outPackets);
    add(define::NetInErrors, rates.inErrors);
    add(define::NetOutErrors, rates.outErrors);
    add(define::NetInDropped, rates.inDropped);
    add(define::NetOutDropped, rates.outDropped);
    // Names containing "vent" send no utilisation values; their utilisation
    // gauges are set all the same.
    if (name.find("vent") == std::string::npos) {
      add(define::NetInPercent, rates.inPercent);
      add(define::NetOutPercent, rates.outPercent);
    }
    add(define::NetInDroppedPercent, rates.inDroppedPercent);
    add(define::NetOutDroppedPercent, rates.outDroppedPercent);

    // The metric values were added above already. Leaving here only keeps the interface out of
    // `live`, and so out of the gauge series retained at the end.
    if (lastRead.count(name) == 0) {
      continue;
    }
    const prometheus::Labels labels{{"iface", name}};
    // Recorded even when none of the four values below is present. A gauge without a new value is
    // then left as it stands, not removed.
    live.push_back(labels);
    auto set = [&labels](metrics::Gauges::Family& family, const std::optional<double>& value) {
      if (value) family.Add(labels).Set(*value);
    };
    set(gauges.ProNetInBytes(), rates.inBytes);
    set(gauges.ProNetOutBytes(), rates.outBytes);
    set(gauges.ProNetInPercent(), rates.inPercent);
    set(gauges.ProNetOutPercent(), rates.outPercent);
  }
  // Tested through the flag and not through `values`, because a pair whose counters all went
  // backwards gives no values either, yet counts as a pair and returns an empty list. Without any
  // pair the gauges stay untouched.
  if (!anyPair) {
    return std::nullopt;
  }
  // Has to follow the loop, since `live` is complete only then.
  gauges.RetainOnly({&gauges.ProNetInBytes(), &gauges.ProNetOutBytes(), &gauges.ProNetInPercent(),
                     &gauges.ProNetOutPercent()},
                    live);
  return values;
}

Status UpdateIfStats(NetHistory& history, const sys::HostPaths& paths, const config::Source& config, Clock& clock) {
  // The configuration is fetched anew for each reading, so the prefixes are those in force at the
  // time of the call.
  Result<std::vector<sys::NetIf>> reading = sys::NetIfs(paths, config.Get()->Collector().ifaceprefix, clock);
  if (!reading.ok()) {
    log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.error().message);
    return reading.error();
  }
  history.Push(std::move(reading).value());
  return Status();
}

}  // namespace agent::funcs
