/*
 * Binds the collectors to their environment and gives their groups a period. GroupTable builds the
 * closures without running a collector, GroupInterval looks up the period for a key, and
 * BuildGroups joins the two into what the scheduler takes. BuildMappers is the whole path in one
 * call. Periods are copied as plain numbers, whereas the closures follow env's pointers at each
 * run, so they see the state of that moment.
 */
#include "funcs/mappers.h"

#include <unistd.h>

#include "funcs/agent_metrics.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/kernel_log.h"
#include "funcs/load.h"
#include "funcs/mem.h"
#include "funcs/monitored_lists.h"
#include "funcs/net.h"
#include "funcs/openfile.h"
#include "funcs/port.h"
#include "funcs/process_count.h"
#include "funcs/process_monitor.h"
#include "funcs/process_updater.h"
#include "funcs/self_metrics.h"
#include "funcs/socket.h"
#include "funcs/top.h"

namespace agent::funcs {

// One row per group, in the order the scheduler starts them, each after a
// comment naming the collectors the group runs, in call order. A collector
// joins its group as {"funcs.Name", a call of Name on what `env` holds}; the
// closures keep copies of env's addresses.
std::vector<GroupSpec> GroupTable(const CollectorEnv& env) {
  // The closures copy `env` but not what its pointers refer to, so those objects must outlive the
  // returned table and the groups built from it. Several groups share the kTransfer key; they stay
  // separate rows with the same period.
  return {
      // PortMetrics, ProcessMetricsSafe, ProcessStatus
      {IntervalKey::kTransfer,
       {{"funcs.PortMetrics", [env] { return PortMetrics(env.monitored->Get()->Ports, *env.sockets); }},
        {"funcs.ProcessMetricsSafe",
         [env] {
           // Get() returns a shared pointer to the current lists, and this temporary lives until
           // the call returns. The list passed by reference thus stays valid even if a refresh
           // publishes a new one meanwhile.
           return env.process->ProcessMetricsSafe(*env.processTable, env.monitored->Get()->MonitorProcesses,
                                                  *env.processCpu, *env.gauges);
         }},
        {"funcs.ProcessStatus", [env] { return ProcessStatus(*env.processTable); }}}},
      // IOStatsMetrics
      {IntervalKey::kDiskIo,
       {{"funcs.IOStatsMetrics", [env] { return env.disk->IOStatsMetrics(*env.config, *env.gauges); }}}},
      // Top, SocketStatSummaryMetrics
      {IntervalKey::kTransfer,
       {{"funcs.Top", [env] { return funcs::Top(*env.processTable, sys::ProcFdCounter(env.paths->Proc(""))); }},
        {"funcs.SocketStatSummaryMetrics", [env] { return SocketStatSummaryMetrics(*env.sockets); }}}},
      // LoadAvgMetrics
      {IntervalKey::kLoad, {{"funcs.LoadAvgMetrics", [env] { return LoadAvgMetrics(*env.paths, *env.gauges); }}}},
      // MemMetrics
      {IntervalKey::kMem, {{"funcs.MemMetrics", [env] { return MemMetrics(*env.paths, *env.gauges); }}}},
      // CpuMetrics
      {IntervalKey::kCpu, {{"funcs.CpuMetrics", [env] { return env.cpu->CpuMetrics(*env.gauges); }}}},
      // NetMetrics
      {IntervalKey::kNet, {{"funcs.NetMetrics", [env] { return env.net->NetMetrics(*env.gauges); }}}},
      // DfMetrics
      {IntervalKey::kTransfer,
       {{"funcs.DfMetrics", [env] { return env.df->DfMetrics(*env.paths, *env.config, *env.gauges); }}}},
      // AgentMetrics
      {IntervalKey::kAgent,
       {{"funcs.AgentMetrics", [env] {
         // The process id is asked for at each run. The inner closure holds its own copy of `env`,
         // so it does not depend on the outer one, and getPid runs only if AgentMetrics calls it.
         return AgentMetrics(*env.paths, *env.processCpu, ::getpid(), [env] { return getPid(*env.processTable); });
       }}}},
      // ProcessPercent
      {IntervalKey::kTransfer, {{"funcs.ProcessPercent", [env] { return ProcessPercent(*env.processTable); }}}},
      // AgentAddrResolution
      {IntervalKey::kTransfer, {{"funcs.AgentAddrResolution", [env] { return AgentAddrResolution(*env.config); }}}},
      // AgentRetry
      {IntervalKey::kTransfer, {{"funcs.AgentRetry", [env] { return AgentRetry(*env.stats); }}}},
      // FilledDataMetrics
      {IntervalKey::kTransfer, {{"funcs.FilledDataMetrics", [env] { return FilledDataMetrics(*env.config); }}}},
      // KernelLog
      {IntervalKey::kTransfer, {{"funcs.KernelLog", [env] { return KernelLog(*env.klogAlarm, *env.klog); }}}},
      // OpenFileNum
      {IntervalKey::kTransfer, {{"funcs.OpenFileNum", [env] { return OpenFileNum(*env.paths); }}}},
  };
}

int64_t GroupInterval(const config::GlobalConfig& cfg, IntervalKey key) {
  const config::IntervalSection& in = cfg.Interval();
  // Zero and negative values fall back to 60: 0 gives 60, 1 stays 1 and 15 stays 15.
  auto orSixty = [](int64_t v) { return v < 1 ? int64_t{60} : v; };
  switch (key) {
    case IntervalKey::kTransfer:
      // Does not go through orSixty, so a zero or negative value reaches the caller unchanged.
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
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new key is not handled.
  return 60;
}

std::vector<FuncsAndInterval> BuildGroups(const config::GlobalConfig& cfg, const std::vector<GroupSpec>& table) {
  std::vector<FuncsAndInterval> groups;
  for (const GroupSpec& spec : table) {
    // Skipping a row shifts the ones after it, so an index into the result need not be the index
    // in `table`.
    if (spec.collectors.empty()) continue;
    // The collectors are copied, so the groups do not depend on `table` afterwards.
    groups.push_back(FuncsAndInterval{spec.collectors, GroupInterval(cfg, spec.interval)});
  }
  return groups;
}

std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg, const CollectorEnv& env) {
  return BuildGroups(cfg, GroupTable(env));
}

}  // namespace agent::funcs
