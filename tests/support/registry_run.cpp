/*
 * Fills the histories, caches and tables that the collectors read, then calls each collector of
 * the group table once and keeps its result. The CPU, disk and network samplers are each run
 * twice, the latter two with a fake clock moved on in between, so that there is an interval to
 * report on. A priming step that fails ends the run with its error before a collector is called. A
 * separate function maps interval keys to the names of their settings.
 */
#include "support/registry_run.h"

#include <chrono>

#include "config/config.h"
#include "config/klog_conf.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/kernel_log.h"
#include "funcs/monitored_lists.h"
#include "funcs/net.h"
#include "funcs/process_cpu_table.h"
#include "funcs/process_monitor.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "support/fake_clock.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"
#include "sys/port_sockets.h"
#include "sys/process_table.h"

namespace agent::testing {

Result<std::vector<CollectorRun>> RunRegistryOnFixtureHost(metrics::Gauges& gauges) {
  // Collectors log what they skip; keep those lines out of the working directory.
  LogToTempDir();
  const sys::HostPaths host = FixtureHost("host-typical");
  funcs::CpuHistory cpu;
  // The earlier CPU sample comes from another fixture tree and the later one from the host itself,
  // so the two can differ without a file being changed.
  if (Status s = funcs::UpdateCpuStat(cpu, FixtureHost("proc-stat-basic/s0")); !s.ok()) return s.error();
  if (Status s = funcs::UpdateCpuStat(cpu, host); !s.ok()) return s.error();
  config::GlobalConfig cfg;
  cfg.collector.emplace().diskstats.emplace().deviceName = config::BlackWhiteList{{"."}, {}};
  // The root filesystem of the fixture tree, statted for real.
  cfg.collector->filesys.emplace().mountPoint = config::BlackWhiteList{{"^/$"}, {}};
  const config::Source config(cfg);
  funcs::DiskHistory disk;
  funcs::NetHistory net;
  FakeClock clock;
  sys::KernelRelease release;
  // Set by hand, so the release given to the disk sampler is not that of the machine running the
  // test.
  release.Set("5.10.0-28-amd64");
  // Both disk samples and both network samples read the same unchanging files; only the clock
  // moves between them. Disk is sampled at 0 s and 1 s, the network at 0 s and 1 + 59 = 60 s.
  // Moving a clock step past a sampler call changes the interval that sampler sees.
  if (Status s = funcs::UpdateDiskStats(disk, host, release, clock); !s.ok()) return s.error();
  if (Status s = funcs::UpdateIfStats(net, host, config, clock); !s.ok()) return s.error();
  clock.Advance(std::chrono::seconds(1));
  if (Status s = funcs::UpdateDiskStats(disk, host, release, clock); !s.ok()) return s.error();
  clock.Advance(std::chrono::seconds(59));
  if (Status s = funcs::UpdateIfStats(net, host, config, clock); !s.ok()) return s.error();
  sys::StatfsGuard statfs(sys::StatFs);
  funcs::DfCollector df(statfs);
  funcs::MonitoredListsSource monitored;
  monitored.Set({.MonitorProcesses = {{"init", 1}, {"absent", 2}}, .Ports = {1}});
  funcs::ProcessMonitor process(clock);
  // FreshTable passes zero here to read the host anew on every call. The hour, with a clock that
  // is not advanced again in this function, is meant for the opposite: one reading can serve the
  // whole run.
  sys::ProcessTable processTable(host, clock, std::chrono::hours(1));
  sys::SocketTableReader sockets(host, clock, std::chrono::hours(1));
  // The CPU share of the fixture's process 1, as the process sampler would
  // have stored it.
  funcs::ProcessCpuTable processCpu;
  // The pid has to be that of a process in the fixture tree for the share to belong to one.
  processCpu.addProcessStat(1, 2.5);
  config::KlogConfCache klog;
  klog.SetItems({{.Id = 0, .Name = "Out of memory", .Content = "", .ShortName = "OOM"}});
  funcs::KernelLogAlarm alarm;
  metrics::Stats stats;

  std::vector<CollectorRun> runs;
  // The table is given the addresses of locals, so the collectors must be called before this
  // function returns. That is why results are handed back and not the collectors themselves.
  for (const funcs::GroupSpec& group : funcs::GroupTable({.paths = &host,
                                       .gauges = &gauges,
                                       .cpu = &cpu,
                                       .config = &config,
                                       .disk = &disk,
                                       .net = &net,
                                       .df = &df,
                                       .monitored = &monitored,
                                       .klogAlarm = &alarm,
                                       .klog = &klog,
                                       .stats = &stats,
                                       .process = &process,
                                       .processCpu = &processCpu,
                                       .processTable = &processTable,
                                       .sockets = &sockets})) {
    for (const funcs::Collector& collector : group.collectors) {
      // The interval belongs to the group, so collectors of one group share it. What a collector
      // returns is stored unexamined, leaving the caller to judge it.
      runs.push_back({collector.name, group.interval, collector.fn()});
    }
  }
  return runs;
}

std::string_view IntervalSetting(funcs::IntervalKey key) {
  // Without a default label, a compiler that warns about unhandled enumerators can point out a key
  // added later. Note that the transfer key does not follow the "interval." pattern of the others.
  switch (key) {
    case funcs::IntervalKey::kTransfer:
      return "transfer.interval";
    case funcs::IntervalKey::kDiskIo:
      return "interval.diskio";
    case funcs::IntervalKey::kLoad:
      return "interval.load";
    case funcs::IntervalKey::kMem:
      return "interval.mem";
    case funcs::IntervalKey::kCpu:
      return "interval.cpu";
    case funcs::IntervalKey::kNet:
      return "interval.net";
    case funcs::IntervalKey::kAgent:
      return "interval.agent";
  }
  // Reached only by a value that matches none of the cases.
  return "";
}

}  // namespace agent::testing
