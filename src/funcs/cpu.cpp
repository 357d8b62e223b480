/*
 * Keeps the two newest CPU readings and turns the differences between them into percentages.
 * UpdateCpuStat parses a reading and Push shifts it into the history. CpuMetrics copies the
 * matching lines out under the lock, then releases it, drops the lines that cannot be compared,
 * sets gauges and builds the value list. The share functions subtract unsigned counters, so the
 * check for counters that went backwards has to run before them.
 */
#include "funcs/cpu.h"

#include <cinttypes>
#include <cmath>
#include <mutex>
#include <vector>

#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/gauges.h"

namespace agent::funcs {
namespace {

// One counter's part of the period, in percent: a counter going from 100 to 150 while the total
// goes from 1000 to 1200 gives 100 * 50 / 200 = 25. The subtraction is unsigned, so a newer value
// below the older one would wrap to a huge number. The division is in floating point, so 0 / 0
// gives NaN instead of a crash.
double share(uint64_t newer, uint64_t older, uint64_t newerTotal, uint64_t olderTotal) {
  return 100 * static_cast<double>(newer - older) / static_cast<double>(newerTotal - olderTotal);
}

struct CpuShares {
  double usage, iowait, irq, softIrq, idle, user, nice, system, steal, guest;

  // The shares of a line divide by the same total, so a period in which nothing moved shows up
  // here as NaN.
  bool anyNaN() const {
    for (double v : {usage, iowait, irq, softIrq, idle, user, nice, system, steal, guest}) {
      if (std::isnan(v)) {
        return true;
      }
    }
    return false;
  }
};

// The values are matched to the fields of CpuShares by position. All are doubles, so the compiler
// would not notice two of them swapped; keep both orders in step.
CpuShares sharesOf(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return {cpuUsage(newer, older),     cpuIowait(newer, older), cpuIrq(newer, older),  cpuSoftIrq(newer, older),
          cpuIdleUsage(newer, older), cpuUser(newer, older),   cpuNice(newer, older), cpuSystem(newer, older),
          cpuSteal(newer, older),     cpuGuest(newer, older)};
}

void setGauges(metrics::Gauges& gauges, const std::string& cpu, const CpuShares& s) {
  const prometheus::Labels labels{{"cpu", cpu}};
  gauges.ProCpuUsage().Add(labels).Set(s.usage);
  gauges.ProCpuIowait().Add(labels).Set(s.iowait);
  gauges.ProCpuIrq().Add(labels).Set(s.irq);
  gauges.ProCpuSoftIrq().Add(labels).Set(s.softIrq);
  gauges.ProcCpuIdle().Add(labels).Set(s.idle);
  gauges.ProcCpuUser().Add(labels).Set(s.user);
  gauges.ProcCpuNice().Add(labels).Set(s.nice);
  gauges.ProcCpuSystem().Add(labels).Set(s.system);
  gauges.ProcCpuSteal().Add(labels).Set(s.steal);
  gauges.ProcCpuGuest().Add(labels).Set(s.guest);
}

// Whether a counter of the line went backwards between the readings (reset,
// or wrapped around), iowait aside, which has a rule of its own (cpuIowait).
// The shares of a line are read together and add up to 100, so such a line is
// skipped whole rather than sent with a share missing or absurd.
bool wentBackwards(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  using sys::CpuUsage;
  for (uint64_t CpuUsage::*counter :
       {&CpuUsage::User, &CpuUsage::Nice, &CpuUsage::System, &CpuUsage::Idle, &CpuUsage::Irq, &CpuUsage::SoftIrq,
        &CpuUsage::Steal, &CpuUsage::Guest, &CpuUsage::Total}) {
    // Equal values pass, so a line that did not move at all is left for the NaN check.
    if (newer.*counter < older.*counter) {
      return true;
    }
  }
  return false;
}

// One CPU line of the newest reading with its entry of the previous one, if
// that has the line (a CPU brought online in between has none).
struct CpuPair {
  std::string name;
  sys::CpuUsage newer;
  std::optional<sys::CpuUsage> older;
};

}  // namespace

// Everything but Idle counts as use, waiting for I/O included as far as Total contains it. With
// Total up by 200 and Idle up by 150 the result is 100 * (200 - 150) / 200 = 25.
double cpuUsage(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  double total = static_cast<double>(newer.Total - older.Total);
  double idle = static_cast<double>(newer.Idle - older.Idle);
  return 100 * (total - idle) / total;
}

double cpuIdleUsage(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.Idle, older.Idle, newer.Total, older.Total);
}

double cpuIowait(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  // The kernel's iowait counter of a CPU can go backwards (it is estimated
  // from the runqueue of whichever CPU a task last slept on).
  if (newer.Iowait < older.Iowait) {
    log::WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    // Returns before the unsigned subtraction could wrap. This alone does not drop the line: its
    // other shares are still reported.
    return 0;
  }
  return share(newer.Iowait, older.Iowait, newer.Total, older.Total);
}

double cpuIrq(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.Irq, older.Irq, newer.Total, older.Total);
}

double cpuSoftIrq(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.SoftIrq, older.SoftIrq, newer.Total, older.Total);
}

double cpuUser(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.User, older.User, newer.Total, older.Total);
}

double cpuNice(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.Nice, older.Nice, newer.Total, older.Total);
}

double cpuSystem(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.System, older.System, newer.Total, older.Total);
}

double cpuSteal(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.Steal, older.Steal, newer.Total, older.Total);
}

double cpuGuest(const sys::CpuUsage& newer, const sys::CpuUsage& older) {
  return share(newer.Guest, older.Guest, newer.Total, older.Total);
}

void CpuHistory::Push(sys::ProcStat reading) {
  std::unique_lock lock(psLock);
  auto& [slot0, slot1] = procStatHistory;
  // With fewer than two readings stored there is no earlier pair to carry forward.
  if (slot0 && slot1) {
    for (auto& [name, cpu] : reading.Cpus) {
      auto newest = slot0->Cpus.find(name);
      if (newest == slot0->Cpus.end() || newest->second.Total != cpu.Total) {
        continue;
      }
      // Without an older entry there is no earlier pair to keep; the empty
      // period then shows as NaN and the line is skipped until its clock moves.
      auto previous = slot1->Cpus.find(name);
      if (previous == slot1->Cpus.end()) {
        continue;
      }
      // The two entries move one slot forward so that the shift below puts the old pair back in
      // place. With Totals 90 in slot 1 and 100 in slot 0, a new reading of 100 takes over the 100
      // entry and slot 0 takes the 90 entry; after the shift the pair is again 90 and 100.
      cpu = newest->second;
      newest->second = previous->second;
    }
  }
  // Slot 1 must be filled first, or the reading to keep would be overwritten. The order also means
  // that slot 1 is set only if slot 0 is, so testing slot 1 alone is enough in CpuPrepared and
  // CpuMetrics.
  slot1 = std::move(slot0);
  slot0 = std::make_shared<sys::ProcStat>(std::move(reading));
}

bool CpuHistory::CpuPrepared() const {
  std::shared_lock lock(psLock);
  return procStatHistory[1] != nullptr;
}

// Hands out deep copies and not the shared pointers, because Push changes the entries of slot 0 in
// place.
ProcStatPair CpuHistory::GetProcStats() const {
  std::unique_lock lock(psLock);
  ProcStatPair pair;
  if (procStatHistory[0]) {
    pair.first = *procStatHistory[0];
  }
  if (procStatHistory[1]) {
    pair.second = *procStatHistory[1];
  }
  return pair;
}

CollectResult CpuHistory::CpuMetrics(metrics::Gauges& gauges) const {
  // All ten shares of a line come from one consistent pair: the pairs are
  // copied under the lock, and a sample taken meanwhile cannot mix periods.
  std::vector<CpuPair> pairs;
  {
    std::shared_lock lock(psLock);
    if (!procStatHistory[1]) {
      return std::vector<MetricValuePtr>{};
    }
    const sys::ProcStat& newest = *procStatHistory[0];
    const sys::ProcStat& previous = *procStatHistory[1];
    pairs.reserve(newest.Cpus.size());
    for (const auto& [name, cpu] : newest.Cpus) {
      auto older = previous.Cpus.find(name);
      pairs.push_back({name, cpu, older == previous.Cpus.end() ? std::nullopt : std::optional(older->second)});
    }
  }

  int64_t higher50 = 0;
  int64_t higher70 = 0;
  int64_t higher85 = 0;
  int64_t higher90 = 0;
  std::vector<MetricValuePtr> values;
  // Room for the largest result, ten shares per line and the four counts: five lines need at most
  // 54 places.
  values.reserve(pairs.size() * 10 + 4);
  for (const CpuPair& pair : pairs) {
    if (!pair.older) {
      log::WARNF("[funcs][CpuMetrics] cpu: %s not in the previous sample (brought online), skipped this time",
                 pair.name.c_str());
      continue;
    }
    if (wentBackwards(pair.newer, *pair.older)) {
      log::WARNF("[funcs][CpuMetrics] cpu: %s counters went backwards since the previous sample, skipped this time",
                 pair.name.c_str());
      continue;
    }
    CpuShares s = sharesOf(pair.newer, *pair.older);
    if (s.anyNaN()) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %" PRIu64 " \n", pair.name.c_str(),
                  pair.newer.Total);
      continue;
    }
    // The line named "cpu" is the sum over the machine, so it is kept out of the counts of single
    // CPUs.
    if (pair.name != "cpu") {
      // The limits are inclusive and overlap: a CPU at 88 percent adds to the 50, 70 and 85 counts
      // but not to the 90 count.
      higher50 += s.softIrq >= 50 ? 1 : 0;
      higher70 += s.softIrq >= 70 ? 1 : 0;
      higher85 += s.softIrq >= 85 ? 1 : 0;
      higher90 += s.softIrq >= 90 ? 1 : 0;
    }
    // Reached only by lines that passed the checks above; a skipped line leaves its gauges at
    // their earlier values.
    setGauges(gauges, pair.name, s);
    const std::vector<std::string> tags{"cpu=" + pair.name};
    values.push_back(NewMetricValue(define::CpuUsage.Name, s.usage, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuIoWait.Name, s.iowait, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuIrq.Name, s.irq, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuSoftIrq.Name, s.softIrq, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuIdle.Name, s.idle, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuUser.Name, s.user, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuNice.Name, s.nice, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuSystem.Name, s.system, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuSteal.Name, s.steal, "gauge", tags));
    values.push_back(NewMetricValue(define::CpuGuest.Name, s.guest, "gauge", tags));
  }
  // The four counts are sent even if every line was skipped, and are then 0. A skipped CPU adds to
  // none of them.
  const std::vector<std::string> noTags;
  values.push_back(NewMetricValue(define::CpuSoftIrqHigher50.Name, static_cast<double>(higher50), "gauge", noTags));
  values.push_back(NewMetricValue(define::CpuSoftIrqHigher70.Name, static_cast<double>(higher70), "gauge", noTags));
  values.push_back(NewMetricValue(define::CpuSoftIrqHigher85.Name, static_cast<double>(higher85), "gauge", noTags));
  values.push_back(NewMetricValue(define::CpuSoftIrqHigher90.Name, static_cast<double>(higher90), "gauge", noTags));
  return values;
}

Status UpdateCpuStat(CpuHistory& history, const sys::HostPaths& paths) {
  file::RereadFile procStat(paths.Proc("stat"));
  return UpdateCpuStat(history, procStat);
}

Status UpdateCpuStat(CpuHistory& history, file::RereadFile& procStat) {
  Result<sys::ProcStat> reading = sys::CurrentProcStat(procStat);
  // Nothing is pushed on failure, so the next good reading is compared with the last good one,
  // over a longer period.
  if (!reading.ok()) {
    return reading.error();
  }
  history.Push(std::move(reading).value());
  return Status();
}

}  // namespace agent::funcs
