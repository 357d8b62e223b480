#pragma once

// The Prometheus gauges that show the latest host readings and the pools'
// connection counts on "/api/metrics", with the registry that holds them.
// Every gauge but the memory ones exists from construction on, so the page
// lists the same families whether or not a collector has run.
//
// Families take their series by label values on first setting, for example
// gauges.ProCpuUsage().Add({{"cpu", "cpu0"}}).Set(v); the label names each
// family expects are given below.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace agent::metrics {

class Gauges {
 public:
  using Family = prometheus::Family<prometheus::Gauge>;

  Gauges();
  Gauges(const Gauges&) = delete;
  Gauges& operator=(const Gauges&) = delete;

  prometheus::Registry& Registry() { return registry_; }

  // CPU shares in percent, label "cpu" (the /proc/stat line name: cpu, cpu0...).
  Family& ProCpuUsage() { return cpuUsage_; }
  Family& ProCpuIowait() { return cpuIowait_; }
  Family& ProCpuIrq() { return cpuIrq_; }
  Family& ProCpuSoftIrq() { return cpuSoftIrq_; }
  Family& ProcCpuIdle() { return cpuIdle_; }
  Family& ProcCpuUser() { return cpuUser_; }
  Family& ProcCpuNice() { return cpuNice_; }
  Family& ProcCpuSystem() { return cpuSystem_; }
  Family& ProcCpuSteal() { return cpuSteal_; }
  Family& ProcCpuGuest() { return cpuGuest_; }

  // Disk I/O, label "device".
  Family& ProIoReadRequests() { return ioReadRequests_; }
  Family& ProIoWriteRequests() { return ioWriteRequests_; }
  Family& ProIoUtil() { return ioUtil_; }
  Family& ProIoReadBytes() { return ioReadBytes_; }
  Family& ProIoWriteBytes() { return ioWriteBytes_; }

  // Filesystem usage, labels "device" and "mount".
  Family& ProDfFree() { return dfFree_; }
  Family& ProDfUsed() { return dfUsed_; }
  Family& ProDfFreePercent() { return dfFreePercent_; }
  Family& ProDfUsedPercent() { return dfUsedPercent_; }
  Family& ProInodesFree() { return inodesFree_; }
  Family& ProInodesUsed() { return inodesUsed_; }
  Family& ProInodesFreePercent() { return inodesFreePercent_; }
  Family& ProInodesUsedPercent() { return inodesUsedPercent_; }

  // Network interfaces, label "iface".
  Family& ProNetInBytes() { return netInBytes_; }
  Family& ProNetOutBytes() { return netOutBytes_; }
  Family& ProNetInPercent() { return netInPercent_; }
  Family& ProNetOutPercent() { return netOutPercent_; }

  // Load averages, no labels.
  prometheus::Gauge& ProLoadAvg1Min() { return loadAvg1_; }
  prometheus::Gauge& ProLoadAvg5Min() { return loadAvg5_; }
  prometheus::Gauge& ProLoadAvg15Min() { return loadAvg15_; }

  // Monitored processes, labels "process" and "pid".
  Family& ProProcessAlive() { return processAlive_; }

  // Pooled connections created so far, label "connections" ("TransferCreate",
  // "HbsCreate").
  Family& TransferConnCreateNums() { return transferConnCreate_; }
  Family& HbsConnCreateNums() { return hbsConnCreate_; }

  // The memory gauges (no labels) appear only once the memory collector has
  // read /proc/meminfo successfully: the first call registers them.
  struct MemGauges {
    prometheus::Gauge& ProMemUsed;
    prometheus::Gauge& ProMemFree;
    prometheus::Gauge& ProMemUsedPercent;
    prometheus::Gauge& ProMemFreePercent;
  };
  const MemGauges& RegisterMemGauges();
  // The memory gauges once registered, null before; for readers that must
  // not register them.
  const MemGauges* MemGaugesIfRegistered() const { return memReady_.load(std::memory_order_acquire); }

  // Removes from each of `families` the series whose labels are not among
  // `live`. A collector calls it after a run that read its whole subject, with
  // the label sets it set, so a pid, device, interface or mount that is gone
  // leaves the page after the first run that no longer sees it, and the
  // number of series follows the host rather than its history.
  static void RetainOnly(std::initializer_list<Family*> families, const std::vector<prometheus::Labels>& live);

 private:
  // Declared first: every family below is registered with it.
  prometheus::Registry registry_;

  Family& cpuUsage_;
  Family& cpuIowait_;
  Family& cpuIrq_;
  Family& cpuSoftIrq_;
  Family& cpuIdle_;
  Family& cpuUser_;
  Family& cpuNice_;
  Family& cpuSystem_;
  Family& cpuSteal_;
  Family& cpuGuest_;
  Family& ioReadRequests_;
  Family& ioWriteRequests_;
  Family& ioUtil_;
  Family& dfFree_;
  Family& dfUsed_;
  Family& dfFreePercent_;
  Family& dfUsedPercent_;
  Family& inodesFree_;
  Family& inodesUsed_;
  Family& inodesFreePercent_;
  Family& inodesUsedPercent_;
  Family& ioReadBytes_;
  Family& ioWriteBytes_;
  Family& netInBytes_;
  Family& netOutBytes_;
  Family& netInPercent_;
  Family& netOutPercent_;
  prometheus::Gauge& loadAvg1_;
  prometheus::Gauge& loadAvg5_;
  prometheus::Gauge& loadAvg15_;
  Family& processAlive_;
  Family& transferConnCreate_;
  Family& hbsConnCreate_;

  std::once_flag memOnce_;
  std::unique_ptr<MemGauges> mem_;
  // mem_ once complete: readers on other threads look here, not at mem_.
  std::atomic<const MemGauges*> memReady_{nullptr};
};

}  // namespace agent::metrics
