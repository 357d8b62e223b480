#include "funcs/cpu.h"

#include <cinttypes>
#include <cmath>
#include <mutex>
#include <vector>

#include "common/file.h"
#include "funcs/gauges.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/root_path.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

void parseCpuFields(const std::vector<std::string_view>& words, CpuUsage& cpu) {
  uint64_t* columns[] = {&cpu.User, &cpu.Nice,    &cpu.System, &cpu.Idle, &cpu.Iowait,
                         &cpu.Irq,  &cpu.SoftIrq, &cpu.Steal,  &cpu.Guest};
  for (size_t i = 1; i < words.size(); ++i) {
    Result<uint64_t> value = sys::ParseUint(words[i]);
    if (!value.ok()) {
      log::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", value.error().message);
      continue;
    }
    cpu.Total += value.value();
    if (i <= std::size(columns)) {
      *columns[i - 1] = value.value();
    }
  }
}

uint64_t numberOr0(std::string_view word) {
  Result<uint64_t> value = sys::ParseUint(word);
  return value.ok() ? value.value() : 0;
}

double share(uint64_t newer, uint64_t older, uint64_t newerTotal, uint64_t olderTotal) {
  return 100 * static_cast<double>(newer - older) / static_cast<double>(newerTotal - olderTotal);
}

struct CpuShares {
  double usage, iowait, irq, softIrq, idle, user, nice, system, steal, guest;

  bool anyNaN() const {
    for (double v : {usage, iowait, irq, softIrq, idle, user, nice, system, steal, guest}) {
      if (std::isnan(v)) {
        return true;
      }
    }
    return false;
  }
};

CpuShares sharesOf(const CpuUsage& newer, const CpuUsage& older) {
  return {cpuUsage(newer, older),     cpuIowait(newer, older), cpuIrq(newer, older),  cpuSoftIrq(newer, older),
          cpuIdleUsage(newer, older), cpuUser(newer, older),   cpuNice(newer, older), cpuSystem(newer, older),
          cpuSteal(newer, older),     cpuGuest(newer, older)};
}

void setGauges(const std::string& cpu, const CpuShares& s) {
  const prometheus::Labels labels{{"cpu", cpu}};
  ProCpuUsage().Add(labels).Set(s.usage);
  ProCpuIowait().Add(labels).Set(s.iowait);
  ProCpuIrq().Add(labels).Set(s.irq);
  ProCpuSoftIrq().Add(labels).Set(s.softIrq);
  ProcCpuIdle().Add(labels).Set(s.idle);
  ProcCpuUser().Add(labels).Set(s.user);
  ProcCpuNice().Add(labels).Set(s.nice);
  ProcCpuSystem().Add(labels).Set(s.system);
  ProcCpuSteal().Add(labels).Set(s.steal);
  ProcCpuGuest().Add(labels).Set(s.guest);
}

// One CPU line of the newest reading with its entry of the previous one, if
// that has the line (a CPU brought online in between has none).
struct CpuPair {
  std::string name;
  CpuUsage newer;
  std::optional<CpuUsage> older;
};

CpuHistory& processHistory() {
  static CpuHistory* history = new CpuHistory();
  return *history;
}

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  for (std::string_view line : sys::Lines(text)) {
    std::vector<std::string_view> words = sys::Fields(line);
    if (words.size() < 2) {
      continue;
    }
    std::string_view first = words[0];
    if (first.size() >= 3 && first.substr(0, 3) == "cpu") {
      CpuUsage cpu;
      parseCpuFields(words, cpu);
      stat.Cpus[std::string(first)] = cpu;
    } else if (first == "ctxt") {
      stat.Ctxt = numberOr0(words[1]);
    } else if (first == "processes") {
      stat.Processes = numberOr0(words[1]);
    } else if (first == "procs_running") {
      stat.ProcsRunning = numberOr0(words[1]);
    } else if (first == "procs_blocked") {
      stat.ProcsBlocked = numberOr0(words[1]);
    }
  }
  return stat;
}

Result<ProcStat> CurrentProcStat() { return CurrentProcStatAt("/"); }

Result<ProcStat> CurrentProcStatAt(const std::string& root) {
  Result<std::string> text = file::ToString(sys::RootPath(root, "/proc/stat"));
  if (!text.ok()) {
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.error().message);
    return text.error();
  }
  return ParseProcStat(text.value());
}

double cpuUsage(const CpuUsage& newer, const CpuUsage& older) {
  double total = static_cast<double>(newer.Total - older.Total);
  double idle = static_cast<double>(newer.Idle - older.Idle);
  return 100 * (total - idle) / total;
}

double cpuIdleUsage(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.Idle, older.Idle, newer.Total, older.Total);
}

double cpuIowait(const CpuUsage& newer, const CpuUsage& older) {
  // The kernel's iowait counter of a CPU can go backwards (it is estimated
  // from the runqueue of whichever CPU a task last slept on).
  if (newer.Iowait < older.Iowait) {
    log::WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return share(newer.Iowait, older.Iowait, newer.Total, older.Total);
}

double cpuIrq(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.Irq, older.Irq, newer.Total, older.Total);
}

double cpuSoftIrq(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.SoftIrq, older.SoftIrq, newer.Total, older.Total);
}

double cpuUser(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.User, older.User, newer.Total, older.Total);
}

double cpuNice(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.Nice, older.Nice, newer.Total, older.Total);
}

double cpuSystem(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.System, older.System, newer.Total, older.Total);
}

double cpuSteal(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.Steal, older.Steal, newer.Total, older.Total);
}

double cpuGuest(const CpuUsage& newer, const CpuUsage& older) {
  return share(newer.Guest, older.Guest, newer.Total, older.Total);
}

void CpuHistory::Push(ProcStat reading) {
  std::unique_lock lock(psLock);
  auto& [slot0, slot1] = procStatHistory;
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
      cpu = newest->second;
      newest->second = previous->second;
    }
  }
  slot1 = std::move(slot0);
  slot0 = std::make_shared<ProcStat>(std::move(reading));
}

bool CpuHistory::Prepared() const {
  std::shared_lock lock(psLock);
  return procStatHistory[1] != nullptr;
}

ProcStatPair CpuHistory::Stats() const {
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

CollectResult CpuHistory::Metrics() const {
  // All ten shares of a line come from one consistent pair: the pairs are
  // copied under the lock, and a sample taken meanwhile cannot mix periods.
  std::vector<CpuPair> pairs;
  {
    std::shared_lock lock(psLock);
    if (!procStatHistory[1]) {
      return std::vector<MetricValuePtr>{};
    }
    const ProcStat& newest = *procStatHistory[0];
    const ProcStat& previous = *procStatHistory[1];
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
  values.reserve(pairs.size() * 10 + 4);
  for (const CpuPair& pair : pairs) {
    if (!pair.older) {
      log::WARNF("[funcs][CpuMetrics] cpu: %s not in the previous sample (brought online), skipped this time",
                 pair.name.c_str());
      continue;
    }
    CpuShares s = sharesOf(pair.newer, *pair.older);
    if (s.anyNaN()) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %" PRIu64 " \n", pair.name.c_str(),
                  pair.newer.Total);
      continue;
    }
    if (pair.name != "cpu") {
      higher50 += s.softIrq >= 50 ? 1 : 0;
      higher70 += s.softIrq >= 70 ? 1 : 0;
      higher85 += s.softIrq >= 85 ? 1 : 0;
      higher90 += s.softIrq >= 90 ? 1 : 0;
    }
    setGauges(pair.name, s);
    const std::vector<std::string> tags{"cpu=" + pair.name};
    values.push_back(NewMetricValue("sys.host.cpu.usage", s.usage, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.iowait", s.iowait, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.irq", s.irq, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.softirq", s.softIrq, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.idle", s.idle, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.user", s.user, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.nice", s.nice, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.system", s.system, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.steal", s.steal, "gauge", tags));
    values.push_back(NewMetricValue("sys.host.cpu.guest", s.guest, "gauge", tags));
  }
  const std::vector<std::string> noTags;
  values.push_back(NewMetricValue("sys.host.cpu.softirq.higher50", static_cast<double>(higher50), "gauge", noTags));
  values.push_back(NewMetricValue("sys.host.cpu.softirq.higher70", static_cast<double>(higher70), "gauge", noTags));
  values.push_back(NewMetricValue("sys.host.cpu.softirq.higher85", static_cast<double>(higher85), "gauge", noTags));
  values.push_back(NewMetricValue("sys.host.cpu.softirq.higher90", static_cast<double>(higher90), "gauge", noTags));
  return values;
}

Status UpdateCpuStat() { return UpdateCpuStatAt("/"); }

Status UpdateCpuStatAt(const std::string& root) {
  Result<ProcStat> reading = CurrentProcStatAt(root);
  if (!reading.ok()) {
    return reading.error();
  }
  processHistory().Push(std::move(reading).value());
  return Status();
}

bool CpuPrepared() { return processHistory().Prepared(); }

ProcStatPair GetProcStats() { return processHistory().Stats(); }

CollectResult CpuMetrics() { return processHistory().Metrics(); }

}  // namespace agent::funcs
