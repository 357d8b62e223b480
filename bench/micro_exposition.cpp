// "/api/metrics": the exposition text of every gauge family with 100 label
// combinations each (a large host: 100 CPUs, disks, mounts, interfaces and
// monitored processes), followed by the agent's own statistics.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "http/self_metrics.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"

namespace agent::bench {
namespace {

// Applies to the labelled families only. The table below has 30 of them, so this yields 3000
// series, and the label-free gauges set in fill() bring the total to 3007.
constexpr int kCombinations = 100;

using Labels = std::map<std::string, std::string>;

// The i-th label set of a family with the given label names.
Labels labelSet(const std::vector<std::string>& names, int i) {
  Labels labels;
  for (const std::string& name : names) {
    if (name == "cpu") {
      labels[name] = "cpu" + std::to_string(i);
    } else if (name == "device") {
      // The letter cycles through 26 and the number counts full cycles, so each index keeps its
      // own device: 0 gives /dev/sda0, 25 gives /dev/sdz0 and 27 gives /dev/sdb1.
      labels[name] = "/dev/sd" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i / 26);
    } else if (name == "mount") {
      labels[name] = "/data/volume" + std::to_string(i);
    } else if (name == "iface") {
      labels[name] = "eth" + std::to_string(i);
    } else if (name == "process") {
      labels[name] = "worker-" + std::to_string(i);
    } else if (name == "pid") {
      labels[name] = std::to_string(10000 + i);
    } else {
      // Label names without a case of their own still get a distinct value per index, for example
      // connections-7.
      labels[name] = name + "-" + std::to_string(i);
    }
  }
  return labels;
}

// Every labelled family of the gauges with the label names it is set with.
struct FamilyLabels {
  // A pointer to the accessor rather than to a family, so one static table serves whichever Gauges
  // object fill() is given.
  metrics::Gauges::Family& (metrics::Gauges::*family)();
  std::vector<std::string> labels;
};

const std::vector<FamilyLabels>& labelledFamilies() {
  using G = metrics::Gauges;
  static const std::vector<FamilyLabels> table{
      {&G::ProCpuUsage, {"cpu"}},
      {&G::ProCpuIowait, {"cpu"}},
      {&G::ProCpuIrq, {"cpu"}},
      {&G::ProCpuSoftIrq, {"cpu"}},
      {&G::ProcCpuIdle, {"cpu"}},
      {&G::ProcCpuUser, {"cpu"}},
      {&G::ProcCpuNice, {"cpu"}},
      {&G::ProcCpuSystem, {"cpu"}},
      {&G::ProcCpuSteal, {"cpu"}},
      {&G::ProcCpuGuest, {"cpu"}},
      {&G::ProIoReadRequests, {"device"}},
      {&G::ProIoWriteRequests, {"device"}},
      {&G::ProIoUtil, {"device"}},
      {&G::ProIoReadBytes, {"device"}},
      {&G::ProIoWriteBytes, {"device"}},
      {&G::ProDfFree, {"device", "mount"}},
      {&G::ProDfUsed, {"device", "mount"}},
      {&G::ProDfFreePercent, {"device", "mount"}},
      {&G::ProDfUsedPercent, {"device", "mount"}},
      {&G::ProInodesFree, {"device", "mount"}},
      {&G::ProInodesUsed, {"device", "mount"}},
      {&G::ProInodesFreePercent, {"device", "mount"}},
      {&G::ProInodesUsedPercent, {"device", "mount"}},
      {&G::ProNetInBytes, {"iface"}},
      {&G::ProNetOutBytes, {"iface"}},
      {&G::ProNetInPercent, {"iface"}},
      {&G::ProNetOutPercent, {"iface"}},
      {&G::ProProcessAlive, {"process", "pid"}},
      {&G::TransferConnCreateNums, {"connections"}},
      {&G::HbsConnCreateNums, {"connections"}},
  };
  return table;
}

// The full gauge set with readings, and the number of series it holds.
int fill(metrics::Gauges& gauges) {
  int series = 0;
  // One index drives all labels of a set, so a family with device and mount gets 100 pairs, not
  // 100 times 100. The sets of a family must differ from each other for the count of Add calls to
  // equal the number of series.
  for (const FamilyLabels& f : labelledFamilies()) {
    for (int i = 0; i < kCombinations; ++i) {
      (gauges.*f.family)().Add(labelSet(f.labels, i)).Set(1234.5 + i);
      ++series;
    }
  }
  gauges.ProLoadAvg1Min().Set(0.42);
  gauges.ProLoadAvg5Min().Set(0.37);
  gauges.ProLoadAvg15Min().Set(0.3);
  // The four memory gauges are reached through the reference this call returns, so it has to come
  // before their Set calls.
  const auto& mem = gauges.RegisterMemGauges();
  mem.ProMemUsed.Set(3.2e9);
  mem.ProMemFree.Set(4.8e9);
  mem.ProMemUsedPercent.Set(40);
  mem.ProMemFreePercent.Set(60);
  // The 7 are the three load averages and four memory gauges set above; adjust it when a
  // label-free gauge is added or removed here.
  return series + 7;
}

void BM_Exposition(benchmark::State& state) {
  metrics::Gauges gauges;
  // Filling happens once, ahead of the timed loop, so an iteration pays for producing the text and
  // not for creating the series.
  const int series = fill(gauges);
  metrics::Stats stats;
  http::AgentReadings readings;
  readings.primary = {.files = 12, .bytes = 4 << 20};
  readings.hasGray = true;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string text = http::Exposition(gauges.Registry(), stats, readings);
    // Summed over the iterations because SetBytesProcessed expects the total of the run, not the
    // size of one text.
    bytes += static_cast<int64_t>(text.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["series"] = series;
  // Items are gauge series, so the rate reads as series per second; the byte count covers the
  // whole text.
  state.SetItemsProcessed(state.iterations() * series);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Exposition);

}  // namespace
}  // namespace agent::bench
