#pragma once

// What the collectors of the registry read from and write to. The agent owns
// each part and hands the registry their addresses; tests hand in their own
// (fixture trees, a fresh gauge registry, an empty history).

namespace agent::config {
class KlogConfCache;
class Source;
}  // namespace agent::config

namespace agent::metrics {
class Gauges;
struct Stats;
}  // namespace agent::metrics

namespace agent::sys {
struct HostPaths;
class ProcessTable;
class SocketTableReader;
}  // namespace agent::sys

namespace agent::funcs {

class CpuHistory;
class NetHistory;
class DiskHistory;
class DfCollector;
class KernelLogAlarm;
class MonitoredListsSource;
class ProcessCpuTable;
class ProcessMonitor;

// Every member is set and outlives the collectors bound to it.
struct CollectorEnv {
  const sys::HostPaths* paths;
  metrics::Gauges* gauges;
  CpuHistory* cpu;
  const config::Source* config;
  DiskHistory* disk;
  NetHistory* net;
  DfCollector* df;
  const MonitoredListsSource* monitored;  // the ports PortMetrics watches
  KernelLogAlarm* klogAlarm;              // filled by the kernel-log follower
  const config::KlogConfCache* klog;      // the keyword rows
  const metrics::Stats* stats;            // the transfer retry counters
  ProcessMonitor* process;                // the monitored processes' records
  ProcessCpuTable* processCpu;            // the sampled CPU shares per pid
  sys::ProcessTable* processTable;        // the process table, read once a cycle
  sys::SocketTableReader* sockets;        // the socket tables, read once a cycle
};

}  // namespace agent::funcs
