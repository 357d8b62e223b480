#pragma once

// The collector registry: the fixed list of collector groups the scheduler
// runs, each with the interval the configuration gives it.

#include <cstdint>
#include <vector>

#include "config/global_config.h"
#include "funcs/collector.h"
#include "funcs/collector_env.h"

namespace agent::funcs {

// The configuration value that paces a group.
enum class IntervalKey { kTransfer, kDiskIo, kLoad, kMem, kCpu, kNet, kAgent };

struct GroupSpec {
  IntervalKey interval;
  std::vector<Collector> collectors;  // in call order
};

// The fifteen groups in their fixed order, their collectors bound to `env`.
std::vector<GroupSpec> GroupTable(const CollectorEnv& env);

// A group's period: an interval.* value below 1 means 60; transfer.interval is
// taken as it is (the scheduler refuses a non-positive period).
int64_t GroupInterval(const config::GlobalConfig& cfg, IntervalKey key);

// The groups of `table` with their periods from `cfg`, in table order; groups
// without any collector are left out.
std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg, const std::vector<GroupSpec>& table);

// The groups the scheduler runs, with the intervals `cfg` gives them now:
// start-up builds them once, so later configuration changes do not change
// them.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg, const CollectorEnv& env);

}  // namespace agent::funcs
