/*
 * Holds a fixed table of metric descriptions grouped by category and renders it as JSON. The table
 * is built once, on the first call, and handed out by reference afterwards. The JSON text is put
 * together anew from that table on each call.
 */
#include "define/metrics.h"

#include <nlohmann/json.hpp>

namespace agent::define {

const std::map<MetricType, std::vector<Metric>>& MetricOverview() {
  static const std::map<MetricType, std::vector<Metric>> overview = {
      {CPU,
       {CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal, CpuGuest,
        CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {DISK,
       {DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree, DiskInodesUsed,
        DiskInodesFreePercent, DiskInodesUsedPercent}},
      {IO, {DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite, DiskIoWriteReq, DiskIoWrqm}},
      {LOAD, {LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {PROC,
       {ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage, ProcCountStatusR, ProcCountStatusD,
        ProcCountStatusS, ProcCountStatusZ}},
      {NET, {}},
      {MEM, {}},
      {SOCKET, {}},
      {KLOG, {}},
      {SELF, {}},
  };
  return overview;
}

std::string MetricOverviewJson() {
  // The map already iterates its categories in ascending order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [category, entries] : MetricOverview()) {
    // Starts as null, which the first push_back turns into an array, so a category without
    // entries, such as NET, comes out as null and not as [].
    nlohmann::ordered_json list = nullptr;
    for (const Metric& m : entries) {
      list.push_back({{"Name", m.Name}, {"NameCHN", m.NameCHN}, {"Annotation", m.Annotation}});
    }
    out[std::string(category)] = std::move(list);
  }
  return out.dump();
}

}  // namespace agent::define
