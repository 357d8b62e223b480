#pragma once

// The Prometheus gauges that show the latest host readings and the pools'
// connection counts on "/api/metrics". One process-wide registry; every gauge
// but the memory ones exists from RegisterGauges() on, so the page lists the
// same families whether or not HTTP serves it.
//
// Families take their series by label values on first setting, for example
// ProCpuUsage().Add({{"cpu", "cpu0"}}).Set(v); the label names each family
// expects are given below.

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace agent::funcs {

prometheus::Registry& GaugeRegistry();

// Registers every gauge below with GaugeRegistry(). Start-up calls it first
// thing; later calls do nothing.
void RegisterGauges();

// CPU shares in percent, label "cpu" (the /proc/stat line name: cpu, cpu0...).
prometheus::Family<prometheus::Gauge>& ProCpuUsage();
prometheus::Family<prometheus::Gauge>& ProCpuIowait();
prometheus::Family<prometheus::Gauge>& ProCpuIrq();
prometheus::Family<prometheus::Gauge>& ProCpuSoftIrq();
prometheus::Family<prometheus::Gauge>& ProcCpuIdle();
prometheus::Family<prometheus::Gauge>& ProcCpuUser();
prometheus::Family<prometheus::Gauge>& ProcCpuNice();
prometheus::Family<prometheus::Gauge>& ProcCpuSystem();
prometheus::Family<prometheus::Gauge>& ProcCpuSteal();
prometheus::Family<prometheus::Gauge>& ProcCpuGuest();

// Disk I/O, label "device".
prometheus::Family<prometheus::Gauge>& ProIoReadRequests();
prometheus::Family<prometheus::Gauge>& ProIoWriteRequests();
prometheus::Family<prometheus::Gauge>& ProIoUtil();
prometheus::Family<prometheus::Gauge>& ProIoReadBytes();
prometheus::Family<prometheus::Gauge>& ProIoWriteBytes();

// Filesystem usage, labels "device" and "mount".
prometheus::Family<prometheus::Gauge>& ProDfFree();
prometheus::Family<prometheus::Gauge>& ProDfUsed();
prometheus::Family<prometheus::Gauge>& ProDfFreePercent();
prometheus::Family<prometheus::Gauge>& ProDfUsedPercent();
prometheus::Family<prometheus::Gauge>& ProInodesFree();
prometheus::Family<prometheus::Gauge>& ProInodesUsed();
prometheus::Family<prometheus::Gauge>& ProInodesFreePercent();
prometheus::Family<prometheus::Gauge>& ProInodesUsedPercent();

// Network interfaces, label "iface".
prometheus::Family<prometheus::Gauge>& ProNetInBytes();
prometheus::Family<prometheus::Gauge>& ProNetOutBytes();
prometheus::Family<prometheus::Gauge>& ProNetInPercent();
prometheus::Family<prometheus::Gauge>& ProNetOutPercent();

// Load averages, no labels.
prometheus::Gauge& ProLoadAvg1Min();
prometheus::Gauge& ProLoadAvg5Min();
prometheus::Gauge& ProLoadAvg15Min();

// Monitored processes, labels "process" and "pid".
prometheus::Family<prometheus::Gauge>& ProProcessAlive();

// Pooled connections created so far, label "connections" ("TransferCreate",
// "HbsCreate").
prometheus::Family<prometheus::Gauge>& TransferConnCreateNums();
prometheus::Family<prometheus::Gauge>& HbsConnCreateNums();

// The memory gauges (no labels) appear only once the memory collector has
// read /proc/meminfo successfully: the first call registers them.
struct MemGauges {
  prometheus::Gauge& ProMemUsed;
  prometheus::Gauge& ProMemFree;
  prometheus::Gauge& ProMemUsedPercent;
  prometheus::Gauge& ProMemFreePercent;
};
const MemGauges& RegisterMemGauges();

}  // namespace agent::funcs
