/*
 * Creates the agent's Prometheus gauge families in one registry and prunes series whose labels are
 * no longer live. The constructor registers everything except the memory gauges, which join the
 * registry on the first RegisterMemGauges call and are missing from the page until then. The
 * constructor's initializers all use registry_, so it has to be declared ahead of the family
 * members. RetainOnly works on families that already exist and never adds a lasting series.
 */
#include "metrics/gauges.h"

#include <set>
#include <string>

namespace agent::metrics {
namespace {

// The registry owns the family; the returned reference is good only as long as the registry lives.
Gauges::Family& build(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// A label-less gauge is a family with its single series added at once, so it
// shows 0 until its first reading.
prometheus::Gauge& buildPlain(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  // The empty label set is the key of the one series, so adding it again would return the same
  // gauge.
  return build(registry, name, help).Add({});
}

}  // namespace

// Members are built in declaration order, which is the order of the
// exposition table, so the page lists the families that way.
Gauges::Gauges()
    : cpuUsage_(build(registry_, "sys_host_cpu_usage", "node cpu usage")),
      cpuIowait_(build(registry_, "sys_host_cpu_iowait", "node cpu iowait")),
      cpuIrq_(build(registry_, "sys_host_cpu_irq", "node cpu irq")),
      cpuSoftIrq_(build(registry_, "sys_host_cpu_softirq", "node cpu softirq")),
      cpuIdle_(build(registry_, "sys_host_cpu_idle", "node cpu idle")),
      cpuUser_(build(registry_, "sys_host_cpu_user", "node cpu user")),
      cpuNice_(build(registry_, "sys_host_cpu_nice", "node cpu nice")),
      cpuSystem_(build(registry_, "sys_host_cpu_system", "node cpu system")),
      cpuSteal_(build(registry_, "sys_host_cpu_steal", "node cpu steal")),
      cpuGuest_(build(registry_, "sys_host_cpu_guest", "node cpu guest")),
      ioReadRequests_(build(registry_, "sys_host_disk_io_read_requests", "node disk read iops")),
      ioWriteRequests_(build(registry_, "sys_host_disk_io_write_requests", "node disk write iops")),
      ioUtil_(build(registry_, "sys_host_disk_io_util", "node disk io util")),
      dfFree_(build(registry_, "sys_host_disk_df_free", "node disk df free")),
      dfUsed_(build(registry_, "sys_host_disk_df_used", "node disk df used")),
      dfFreePercent_(build(registry_, "sys_host_disk_df_free_percent", "node disk df free percent")),
      dfUsedPercent_(build(registry_, "sys_host_disk_df_used_percent", "node disk df used percent")),
      inodesFree_(build(registry_, "sys_host_disk_inodes_free", "node disk inodes free")),
      inodesUsed_(build(registry_, "sys_host_disk_inodes_used", "node disk inodes used")),
      inodesFreePercent_(build(registry_, "sys_host_disk_inodes_free_percent", "node disk inodes free percent")),
      inodesUsedPercent_(build(registry_, "sys_host_disk_inodes_used_percent", "node disk inodes used percent")),
      ioReadBytes_(build(registry_, "sys_host_disk_io_read_bytes", "node disk io read bytes")),
      // The capital W is what dashboards have always queried.
      ioWriteBytes_(build(registry_, "sys_host_disk_io_Write_bytes", "node disk io write bytes")),
      netInBytes_(build(registry_, "sys_host_net_in_bytes", "node net in bytes")),
      netOutBytes_(build(registry_, "sys_host_net_out_bytes", "node net out bytes")),
      netInPercent_(build(registry_, "sys_host_net_in_percent", "node net in percent")),
      netOutPercent_(build(registry_, "sys_host_net_out_percent", "node net out percent")),
      loadAvg1_(buildPlain(registry_, "sys_host_loadavg1min", "node load avg 1 min")),
      loadAvg5_(buildPlain(registry_, "sys_host_loadavg5min", "node load avg 5 min")),
      loadAvg15_(buildPlain(registry_, "sys_host_loadavg15min", "node load avg 15 min")),
      processAlive_(build(registry_, "sys_host_process_alive", "")),
      transferConnCreate_(build(registry_, "transfer_connections_create", "connections create nums")),
      hbsConnCreate_(build(registry_, "heartbeat_connections_create", "connections create nums")) {}

// Registers the four memory gauges on the first call and returns the same set on later ones.
// Threads that arrive during the first call wait for it to finish. If a registration throws, the
// once flag stays unset and the next call runs the block again.
const Gauges::MemGauges& Gauges::RegisterMemGauges() {
  std::call_once(memOnce_, [this] {
    mem_ = std::make_unique<MemGauges>(MemGauges{
        buildPlain(registry_, "sys_host_memory_used", "node memory used"),
        buildPlain(registry_, "sys_host_memory_free", "node memory free"),
        buildPlain(registry_, "sys_host_memory_used_percent", "node memory used percent"),
        buildPlain(registry_, "sys_host_memory_free_percent", "node memory free percent"),
    });
    // Stored last, with release order: a thread that loads this pointer with acquire order sees
    // either null or four fully built gauges.
    memReady_.store(mem_.get(), std::memory_order_release);
  });
  // Needs no lock, because returning from call_once guarantees that the finished mem_ is visible
  // to this thread.
  return *mem_;
}

// Removes from the given families each series whose complete label set is not in live. With series
// for sda and sdb and only sda live, sdb goes; an empty live list clears the families. A live
// entry without a series is not created. Removal destroys the gauge, so a reference to it kept
// elsewhere must not be used afterwards.
void Gauges::RetainOnly(std::initializer_list<Family*> families, const std::vector<prometheus::Labels>& live) {
  // Labels are sorted maps, so the order in which a caller filled them does not matter, and
  // duplicates in live collapse.
  const std::set<prometheus::Labels> keep(live.begin(), live.end());
  for (Family* family : families) {
    // The family lists its series only through a collection; each one not
    // kept is looked up by its labels (Add finds the existing series) and
    // removed.
    for (const prometheus::MetricFamily& collected : family->Collect()) {
      // Collect returns copies, so removing series from the family does not disturb this loop.
      for (const prometheus::ClientMetric& metric : collected.metric) {
        prometheus::Labels labels;
        // Families made by build have no constant labels, which a collection would mix in; the
        // rebuilt map therefore equals the one the series was added with.
        for (const prometheus::ClientMetric::Label& label : metric.label) labels.emplace(label.name, label.value);
        if (keep.count(labels) == 0) family->Remove(&family->Add(labels));
      }
    }
  }
}

}  // namespace agent::metrics
