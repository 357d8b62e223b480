/*
 * Creates the process's Prometheus gauges and hands out references to them. Each accessor
 * registers its gauge with the one registry on its first call and returns the same reference
 * afterwards, so collectors can call it on every run. RegisterGauges calls the accessors once at
 * start-up to fix which families exist and in what order, and RegisterMemGauges adds the memory
 * gauges separately, when first called. Labelled accessors return a family whose series the caller
 * adds, while label-less ones return the gauge itself, ready to be set.
 */
#include "funcs/gauges.h"

#include <string>

namespace agent::funcs {
namespace {

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// The registry owns the family it returns, and since the registry is never destroyed the reference
// can be kept for the life of the process.
GaugeFamily& build(const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(GaugeRegistry());
}

// A label-less gauge is a family with its single series added at once, so it
// shows 0 until its first reading.
prometheus::Gauge& buildPlain(const std::string& name, const std::string& help) { return build(name, help).Add({}); }

}  // namespace

// Created on first use, so an accessor works whatever ran before it. The language initialises a
// function-local static once even when several threads arrive together.
prometheus::Registry& GaugeRegistry() {
  // Never destroyed: tasks still set gauges while the process exits.
  static prometheus::Registry* registry = new prometheus::Registry();
  return *registry;
}

// Defines one accessor. The static inside runs build on the first call only; without it each call
// would go through registration again. The family starts with no series, so it has no value to
// show until a caller adds labels and sets one.
#define AGENT_GAUGE_FAMILY(fn, name, help)          \
  GaugeFamily& fn() {                               \
    static GaugeFamily& family = build(name, help); \
    return family;                                  \
  }

// The second argument is the name scrapers query, so changing it breaks existing queries, while
// the first is only the C++ name. A new entry also needs a declaration in the header and a call in
// RegisterGauges.
AGENT_GAUGE_FAMILY(ProCpuUsage, "sys_host_cpu_usage", "node cpu usage")
AGENT_GAUGE_FAMILY(ProCpuIowait, "sys_host_cpu_iowait", "node cpu iowait")
AGENT_GAUGE_FAMILY(ProCpuIrq, "sys_host_cpu_irq", "node cpu irq")
AGENT_GAUGE_FAMILY(ProCpuSoftIrq, "sys_host_cpu_softirq", "node cpu softirq")
AGENT_GAUGE_FAMILY(ProcCpuIdle, "sys_host_cpu_idle", "node cpu idle")
AGENT_GAUGE_FAMILY(ProcCpuUser, "sys_host_cpu_user", "node cpu user")
AGENT_GAUGE_FAMILY(ProcCpuNice, "sys_host_cpu_nice", "node cpu nice")
AGENT_GAUGE_FAMILY(ProcCpuSystem, "sys_host_cpu_system", "node cpu system")
AGENT_GAUGE_FAMILY(ProcCpuSteal, "sys_host_cpu_steal", "node cpu steal")
AGENT_GAUGE_FAMILY(ProcCpuGuest, "sys_host_cpu_guest", "node cpu guest")
AGENT_GAUGE_FAMILY(ProIoReadRequests, "sys_host_disk_io_read_requests", "node disk read iops")
AGENT_GAUGE_FAMILY(ProIoWriteRequests, "sys_host_disk_io_write_requests", "node disk write iops")
AGENT_GAUGE_FAMILY(ProIoUtil, "sys_host_disk_io_util", "node disk io util")
AGENT_GAUGE_FAMILY(ProDfFree, "sys_host_disk_df_free", "node disk df free")
AGENT_GAUGE_FAMILY(ProDfUsed, "sys_host_disk_df_used", "node disk df used")
AGENT_GAUGE_FAMILY(ProDfFreePercent, "sys_host_disk_df_free_percent", "node disk df free percent")
AGENT_GAUGE_FAMILY(ProDfUsedPercent, "sys_host_disk_df_used_percent", "node disk df used percent")
AGENT_GAUGE_FAMILY(ProInodesFree, "sys_host_disk_inodes_free", "node disk inodes free")
AGENT_GAUGE_FAMILY(ProInodesUsed, "sys_host_disk_inodes_used", "node disk inodes used")
AGENT_GAUGE_FAMILY(ProInodesFreePercent, "sys_host_disk_inodes_free_percent", "node disk inodes free percent")
AGENT_GAUGE_FAMILY(ProInodesUsedPercent, "sys_host_disk_inodes_used_percent", "node disk inodes used percent")
AGENT_GAUGE_FAMILY(ProIoReadBytes, "sys_host_disk_io_read_bytes", "node disk io read bytes")
// The capital W is what dashboards have always queried.
AGENT_GAUGE_FAMILY(ProIoWriteBytes, "sys_host_disk_io_Write_bytes", "node disk io write bytes")
AGENT_GAUGE_FAMILY(ProNetInBytes, "sys_host_net_in_bytes", "node net in bytes")
AGENT_GAUGE_FAMILY(ProNetOutBytes, "sys_host_net_out_bytes", "node net out bytes")
AGENT_GAUGE_FAMILY(ProNetInPercent, "sys_host_net_in_percent", "node net in percent")
AGENT_GAUGE_FAMILY(ProNetOutPercent, "sys_host_net_out_percent", "node net out percent")
AGENT_GAUGE_FAMILY(ProProcessAlive, "sys_host_process_alive", "")
AGENT_GAUGE_FAMILY(TransferConnCreateNums, "transfer_connections_create", "connections create nums")
AGENT_GAUGE_FAMILY(HbsConnCreateNums, "heartbeat_connections_create", "connections create nums")

#undef AGENT_GAUGE_FAMILY

prometheus::Gauge& ProLoadAvg1Min() {
  // buildPlain already adds the single series, so callers use Set directly, without Add and
  // labels.
  static prometheus::Gauge& gauge = buildPlain("sys_host_loadavg1min", "node load avg 1 min");
  return gauge;
}

prometheus::Gauge& ProLoadAvg5Min() {
  static prometheus::Gauge& gauge = buildPlain("sys_host_loadavg5min", "node load avg 5 min");
  return gauge;
}

prometheus::Gauge& ProLoadAvg15Min() {
  static prometheus::Gauge& gauge = buildPlain("sys_host_loadavg15min", "node load avg 15 min");
  return gauge;
}

// The calls are made for their side effect and the returned references are dropped. An accessor
// used before this function would register its family early and move it ahead of the others, so
// this has to run before the collectors. A gauge missing here would appear only when something
// first uses it.
void RegisterGauges() {
  // In the order of the exposition table, so the page lists them that way.
  ProCpuUsage();
  ProCpuIowait();
  ProCpuIrq();
  ProCpuSoftIrq();
  ProcCpuIdle();
  ProcCpuUser();
  ProcCpuNice();
  ProcCpuSystem();
  ProcCpuSteal();
  ProcCpuGuest();
  ProIoReadRequests();
  ProIoWriteRequests();
  ProIoUtil();
  ProDfFree();
  ProDfUsed();
  ProDfFreePercent();
  ProDfUsedPercent();
  ProInodesFree();
  ProInodesUsed();
  ProInodesFreePercent();
  ProInodesUsedPercent();
  // The byte gauges come after the filesystem ones, not beside the other disk I/O gauges; grouping
  // them would change the order of the page.
  ProIoReadBytes();
  ProIoWriteBytes();
  ProNetInBytes();
  ProNetOutBytes();
  ProNetInPercent();
  ProNetOutPercent();
  ProLoadAvg1Min();
  ProLoadAvg5Min();
  ProLoadAvg15Min();
  ProProcessAlive();
  TransferConnCreateNums();
  HbsConnCreateNums();
}

const MemGauges& RegisterMemGauges() {
  // The initialisers match the fields of MemGauges by position: used, free, used percent, free
  // percent. All four have the same type, so swapping two would compile and show values under the
  // wrong names. Braced initialisers are evaluated left to right, which also fixes their
  // registration order.
  static const MemGauges gauges{
      buildPlain("sys_host_memory_used", "node memory used"),
      buildPlain("sys_host_memory_free", "node memory free"),
      buildPlain("sys_host_memory_used_percent", "node memory used percent"),
      buildPlain("sys_host_memory_free_percent", "node memory free percent"),
  };
  return gauges;
}

}  // namespace agent::funcs
