#pragma once

// Per-interface traffic rates, error and drop counts and link utilisation from
// the two newest readings of /proc/net/dev. The history task samples every
// interval.net seconds (UpdateIfStats) and the network collector (NetMetrics)
// runs on the same interval, so each rate describes roughly the last
// collection interval.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "config/config.h"
#include "funcs/collector.h"
#include "sys/host_paths.h"
#include "sys/netdev.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// A difference newest − previous of one field of an interface's two records,
// taken modulo 2^64 so that no pair overflows: a counter that restarted (the
// interface was re-created) gives a negative difference.
using NetAccessor = int64_t (*)(const sys::NetIf& newest, const sys::NetIf& previous);

int64_t NetInBytes(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetOutBytes(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetInPackages(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetOutPackages(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetInDropped(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetOutDropped(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetInErrors(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetOutErrors(const sys::NetIf& newest, const sys::NetIf& previous);
// The time between the two records in whole seconds, truncated.
int64_t NetTS(const sys::NetIf& newest, const sys::NetIf& previous);

// What the network collector sends for one interface's pair, each value
// absent where it cannot be told from the pair: a value computed from a
// counter that went backwards (reset or wrapped between the samples) is left
// out, and so are the per-second values when the records are not at least one
// whole second apart (the clock went back).
struct NetRates {
  // Per second.
  std::optional<double> inBytes, outBytes, inPackets, outPackets, inErrors, outErrors;
  // Counts over the period.
  std::optional<double> inDropped, outDropped;
  // Link utilisation in percent.
  std::optional<double> inPercent, outPercent;
  // Dropped packets in whole percent of the packets of the period, truncated;
  // 0 for a period without packets.
  std::optional<double> inDroppedPercent, outDroppedPercent;
};

NetRates NetRatesOf(const sys::NetIf& newest, const sys::NetIf& previous);

// The two newest records of every interface ever read. The agent owns one,
// written by the network history loop and read by the network collector.
class NetHistory {
 public:
  // Shifts the pair of every interface of `reading`: the new record becomes
  // the newest and the former newest the previous one (none for an interface
  // not seen before). Interfaces missing from `reading` keep their last pair,
  // so one that disappeared keeps being reported with it.
  void Push(std::vector<sys::NetIf> reading);

  // `accessor` applied to the interface's pair; 0 when the interface is not
  // in the table or has no previous record.
  int64_t NetDelta(const std::string& iface, NetAccessor accessor) const;

  // Twelve values per interface with two records, ten for a name containing
  // "vent" (no utilisation values), fewer where NetRatesOf leaves some out,
  // and the network gauges of `gauges` set for the values there are; no list
  // when no interface has two records yet.
  CollectResult NetMetrics(metrics::Gauges& gauges) const;

 private:
  struct NetIfPair {
    sys::NetIf newest;
    std::optional<sys::NetIf> previous;
  };

  mutable std::shared_mutex isLock;
  std::map<std::string, NetIfPair> ifaceStatsMap;  // guarded by isLock
  // The interfaces of the latest reading: only these keep gauge series, while
  // the values of one that is gone go on from its last pair.
  std::set<std::string> lastRead;  // guarded by isLock
};

// Reads the interfaces selected by the current collector.ifaceprefix of
// `config` into `history`. A failed reading is logged here and leaves the
// history unchanged.
Status UpdateIfStats(NetHistory& history, const sys::HostPaths& paths, const config::Source& config, Clock& clock);

}  // namespace agent::funcs
