#include "funcs/mappers.h"

#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/load.h"
#include "funcs/mem.h"
#include "funcs/openfile.h"
#include "funcs/socket.h"

namespace agent::funcs {
namespace {

std::vector<FuncsAndInterval>& MutableMappers() {
  static std::vector<FuncsAndInterval> mappers;
  return mappers;
}

}  // namespace

// One row per group, in the order the scheduler starts them. A collector joins
// its group as {"funcs.Name", Name}; the comment of a row names the collectors
// the group runs, in call order.
const std::vector<GroupSpec>& GroupTable() {
  static const std::vector<GroupSpec> table = {
      {IntervalKey::kTransfer, {}},  // PortMetrics, ProcessMetricsSafe, ProcessStatus
      {IntervalKey::kDiskIo, {}},    // IOStatsMetrics
      {IntervalKey::kTransfer,
       {{"funcs.SocketStatSummaryMetrics", SocketStatSummaryMetrics}}},  // Top, SocketStatSummaryMetrics
      {IntervalKey::kLoad, {{"funcs.LoadAvgMetrics", LoadAvgMetrics}}},  // LoadAvgMetrics
      {IntervalKey::kMem, {{"funcs.MemMetrics", MemMetrics}}},           // MemMetrics
      {IntervalKey::kCpu, {{"funcs.CpuMetrics", CpuMetrics}}},           // CpuMetrics
      {IntervalKey::kNet, {}},                                           // NetMetrics
      {IntervalKey::kTransfer, {}},                                      // DfMetrics
      {IntervalKey::kAgent, {}},                                         // AgentMetrics
      {IntervalKey::kTransfer, {}},                                      // ProcessPercent
      {IntervalKey::kTransfer, {}},                                      // AgentAddrResolution
      {IntervalKey::kTransfer, {}},                                      // AgentRetry
      {IntervalKey::kTransfer, {}},                                      // FilledDataMetrics
      {IntervalKey::kTransfer, {}},                                      // KernelLog
      {IntervalKey::kTransfer, {{"funcs.OpenFileNum", OpenFileNum}}},    // OpenFileNum
  };
  return table;
}

int64_t GroupInterval(const config::GlobalConfig& cfg, IntervalKey key) {
  const config::IntervalSection& in = cfg.Interval();
  auto orSixty = [](int64_t v) { return v < 1 ? int64_t{60} : v; };
  switch (key) {
    case IntervalKey::kTransfer:
      return cfg.Transfer().interval;
    case IntervalKey::kDiskIo:
      return orSixty(in.diskio);
    case IntervalKey::kLoad:
      return orSixty(in.load);
    case IntervalKey::kMem:
      return orSixty(in.mem);
    case IntervalKey::kCpu:
      return orSixty(in.cpu);
    case IntervalKey::kNet:
      return orSixty(in.net);
    case IntervalKey::kAgent:
      return orSixty(in.agent);
  }
  return 60;
}

std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg, const std::vector<GroupSpec>& table) {
  std::vector<FuncsAndInterval> groups;
  for (const GroupSpec& spec : table) {
    if (spec.collectors.empty()) continue;
    groups.push_back(FuncsAndInterval{spec.collectors, GroupInterval(cfg, spec.interval)});
  }
  return groups;
}

void BuildMappers(const config::GlobalConfig& cfg) { MutableMappers() = BuildGroups(cfg, GroupTable()); }

const std::vector<FuncsAndInterval>& Mappers() { return MutableMappers(); }

}  // namespace agent::funcs
