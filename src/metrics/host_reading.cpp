/*
 * Reduces the current gauge values to one HostReading. Labelled families are first flattened into
 * maps from label value to number, from which the disk and network readings take the largest
 * entry. A family without series gives an empty map, and its reading stays absent.
 */
#include "metrics/host_reading.h"

#include <map>

#include <prometheus/metric_family.h>

#include "metrics/gauges.h"

namespace agent::metrics {
namespace {

std::string labelOf(const prometheus::ClientMetric& m, const std::string& name) {
  for (const prometheus::ClientMetric::Label& l : m.label) {
    if (l.name == name) return l.value;
  }
  return "";
}

// The value of each series of `family` by its `label`.
std::map<std::string, double> byLabel(const Gauges::Family& family, const std::string& label) {
  std::map<std::string, double> out;
  for (const prometheus::MetricFamily& f : family.Collect()) {
    for (const prometheus::ClientMetric& m : f.metric) {
      out[labelOf(m, label)] = m.gauge.value;
    }
  }
  return out;
}

// The largest entry of `values`; the first in name order on a tie.
std::optional<std::pair<std::string, double>> busiest(const std::map<std::string, double>& values) {
  std::optional<std::pair<std::string, double>> top;
  for (const auto& [name, value] : values) {
    if (!top || value > top->second) top = {name, value};
  }
  return top;
}

}  // namespace

HostReading ReadHost(Gauges& gauges) {
  HostReading r;
  // Without the contains check, operator[] would insert 0 and report an idle machine before the
  // first CPU cycle.
  if (auto cpu = byLabel(gauges.ProCpuUsage(), "cpu"); cpu.contains("cpu")) {
    r.cpuBusyPercent = cpu["cpu"];
  }
  // Registering the memory gauges here would put them on the metrics page before they hold a
  // reading.
  if (const Gauges::MemGauges* mem = gauges.MemGaugesIfRegistered(); mem != nullptr) {
    r.memUsedPercent = mem->ProMemUsedPercent.Value();
  }
  r.load1 = gauges.ProLoadAvg1Min().Value();
  if (auto disk = busiest(byLabel(gauges.ProIoUtil(), "device")); disk) {
    r.disk = disk->first;
    r.diskUtilPercent = disk->second;
  }
  std::map<std::string, double> traffic = byLabel(gauges.ProNetInBytes(), "iface");
  for (const auto& [iface, out] : byLabel(gauges.ProNetOutBytes(), "iface")) {
    // An interface found only in the outgoing map starts from 0; 100 in and 50 out give 150.
    traffic[iface] += out;
  }
  if (auto net = busiest(traffic); net) {
    r.iface = net->first;
    r.netBytesPerSecond = net->second;
  }
  return r;
}

}  // namespace agent::metrics
