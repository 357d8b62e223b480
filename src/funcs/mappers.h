#pragma once

// The collector registry: the fixed list of collector groups the scheduler
// runs, each with the interval the configuration gives it.

#include <cstdint>
#include <vector>

#include "config/global_config.h"
#include "funcs/collector.h"

namespace agent::funcs {

// The configuration value that paces a group.
enum class IntervalKey { kTransfer, kDiskIo, kLoad, kMem, kCpu, kNet, kAgent };

struct GroupSpec {
  IntervalKey interval;
  std::vector<Collector> collectors;  // in call order
};

// The fifteen groups in their fixed order.
const std::vector<GroupSpec>& GroupTable();

// A group's period: an interval.* value below 1 means 60; transfer.interval is
// taken as it is (the scheduler refuses a non-positive period).
int64_t GroupInterval(const config::GlobalConfig& cfg, IntervalKey key);

// The groups of `table` with their periods from `cfg`, in table order; groups
// without any collector are left out.
std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg, const std::vector<GroupSpec>& table);

// Fills the process-wide groups from the current configuration. Called once at
// start-up before the scheduler starts; later configuration changes do not
// change the groups.
void BuildMappers(const config::GlobalConfig& cfg);

// The process-wide groups; empty before BuildMappers.
const std::vector<FuncsAndInterval>& Mappers();

}  // namespace agent::funcs
