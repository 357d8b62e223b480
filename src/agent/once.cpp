#include "agent/once.h"

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "agent/agent_address.h"
#include "cgroup/cgroup.h"
#include "config/klog_conf.h"
#include "cron/collect.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/kernel_log.h"
#include "funcs/mappers.h"
#include "funcs/monitored_lists.h"
#include "funcs/monitored_refresh.h"
#include "funcs/net.h"
#include "funcs/process_cpu_table.h"
#include "funcs/process_monitor.h"
#include "funcs/process_sampler.h"
#include "funcs/process_updater.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"
#include "sys/host_paths.h"
#include "sys/kernel_release.h"
#include "sys/port_sockets.h"
#include "sys/process_table.h"
#include "sys/statfs_guard.h"

namespace agent {
namespace {

// The pause between the two readings of a rate: the history task's period.
constexpr std::chrono::seconds kSamplePause{1};

// What the collectors read from and write to, owned for the one run as the
// agent owns them for its lifetime.
struct CollectorParts {
  explicit CollectorParts(const config::GlobalConfig& cfg, Clock& clock)
      : paths(sys::HostPathsFrom(cfg)), process(clock), processTable(paths, clock, kOneRun), sockets(paths, clock, kOneRun) {}

  // Every group runs once: one reading serves them all.
  static constexpr std::chrono::hours kOneRun{1};

  sys::HostPaths paths;
  sys::KernelRelease kernelRelease;
  metrics::Stats stats;
  metrics::Gauges gauges;
  funcs::CpuHistory cpu;
  funcs::NetHistory net;
  funcs::DiskHistory disk;
  sys::StatfsGuard statfs{sys::StatFs};
  funcs::DfCollector df{statfs};
  funcs::MonitoredListsSource monitored;
  config::KlogConfCache klog;
  funcs::KernelLogAlarm klogAlarm;
  funcs::ProcessCpuTable processCpu;
  funcs::ProcessMonitor process;
  sys::ProcessTable processTable;
  sys::SocketTableReader sockets;
};

// The readings the history task would have taken before the first cycle.
void Prime(CollectorParts& parts, config::Source& config, Clock& clock, std::ostream& err) {
  auto sample = [&] {
    funcs::UpdateCpuStat(parts.cpu, parts.paths);
    funcs::UpdateDiskStats(parts.disk, parts.paths, parts.kernelRelease, clock);
    funcs::UpdateIfStats(parts.net, parts.paths, config, clock);
  };
  sample();
  clock.Sleep(kSamplePause);
  sample();
  const funcs::CpuPercentFn cpuPercent = [&](int32_t pid) { return funcs::GetPIDCPUPercent(parts.paths, clock, pid); };
  // The agent's own row is found by its process name; a one-shot run under
  // another name simply has none, as a running agent's first cycle may not.
  (void)funcs::UpdateProcessStat(parts.processCpu, ::getpid(), cpuPercent,
                                 [&] { return funcs::getPid(parts.processTable); });
  if (Status monitored = funcs::UpdateCommonProcessStat(parts.monitored.Get()->MonitorProcesses, parts.processCpu,
                                                        cpuPercent, [&] { return parts.processTable.Recent(); });
      !monitored.ok()) {
    err << "[once] the monitored processes' reading failed: " << monitored.error().message << "\n";
  }
}

// The monitored processes, ports and kernel-log keywords of the "monitor"
// section, as the running agent's refresh merges them. No heartbeat server is
// asked, so its lists count as empty.
void ApplyStaticLists(CollectorParts& parts, const config::Source& config) {
  funcs::MonitoredRefresh refresh(
      {.items = [] { return Result<funcs::MonitoredLists>(funcs::MonitoredLists{}); },
       .keywords = [] { return Result<std::vector<config::KlogConf>>(std::vector<config::KlogConf>{}); }},
      config, parts.monitored, parts.klog);
  refresh.RefreshOnce();
}

}  // namespace

int RunOnce(config::Source& config, const OnceDeps& deps) {
  Clock& clock = *deps.clock;
  CollectorParts parts(*config.Get(), clock);

  auto address = FindAgentAddress(*config.Get(), parts.paths, deps.dial);
  if (address.ok()) {
    config.Update([&](config::GlobalConfig& record) { record.ip = address.value().ip; });
  } else {
    *deps.err << "[once] " << address.error().message << "; values carry \"ip\" as configured\n";
  }

  cgroup::SetCGroupSwitch(parts.kernelRelease);
  const std::vector<funcs::FuncsAndInterval> groups =
      funcs::BuildMappers(*config.Get(), {.paths = &parts.paths,
                                          .gauges = &parts.gauges,
                                          .cpu = &parts.cpu,
                                          .config = &config,
                                          .disk = &parts.disk,
                                          .net = &parts.net,
                                          .df = &parts.df,
                                          .monitored = &parts.monitored,
                                          .klogAlarm = &parts.klogAlarm,
                                          .klog = &parts.klog,
                                          .stats = &parts.stats,
                                          .process = &parts.process,
                                          .processCpu = &parts.processCpu,
                                          .processTable = &parts.processTable,
                                          .sockets = &parts.sockets});
  ApplyStaticLists(parts, config);
  Prime(parts, config, clock, *deps.err);

  cron::CollectEnv env;
  env.clock = &clock;
  env.config = &config;
  env.stats = &parts.stats;
  env.put = [&](std::vector<MetricValuePtr> values) {
    for (const MetricValuePtr& value : values) {
      std::string line;
      if (!proto::AppendJson(*value, line)) {
        *deps.err << "[once] value of " << value->metric() << " is not a finite number, left out\n";
        continue;
      }
      *deps.out << line << "\n";
    }
  };
  for (const funcs::FuncsAndInterval& group : groups) {
    cron::RunCycle(group.Interval, group.Fs, env);
  }
  deps.out->flush();
  return 0;
}

}  // namespace agent
