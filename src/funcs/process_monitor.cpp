/*
 * Turns one reading of the process table into metric values and alive gauges for the monitored
 * names. A run matches all records at once, then for each record fetches its history, updates it
 * pid by pid, reads each process's figures and stores the history back. That history is the state
 * carried between runs: it decides whether values are tagged with the real pid or with -1.
 * Fetching comes before updating, because the fetch is what puts a record to sleep and renews its
 * sleep mark.
 */
#include "funcs/process_monitor.h"

#include <chrono>

#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "funcs/process_match.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "sys/process.h"

namespace agent::funcs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// More first-seen pids than this put a record to sleep.
constexpr int kNewThreadThreshold = 5;
// How long after the last sleep mark a record's values still carry pid -1.
constexpr int64_t kSleepTagSeconds = 180;

std::string pidTag(const std::string& name, int64_t pid, int32_t type) {
  return "process=" + name + ",pid=" + std::to_string(pid) + ",type=" + ProcessTypeName(type);
}

// The record in protobuf text form, as the log has always shown it.
std::string textForm(const MonitorProcess& p) {
  return "ProcessName:\"" + p.ProcessName + "\" ProcessType:" + std::to_string(p.ProcessType);
}

std::string textForm(const std::vector<MonitorProcess>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i > 0 ? " {" : "{") + textForm(list[i]) + "}";
  }
  return out + "]";
}

}  // namespace

ProcHistoryWithName::ProcHistoryWithName(Clock& clock) : ThreadsMap(hours(1), hours(2), clock) {}

ProcessMonitor::ProcessMonitor(Clock& clock) : clock_(clock), ProcessDataMap(hours(8), hours(24), clock) {}

int64_t ProcessMonitor::nowSeconds() {
  return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
}

std::shared_ptr<ProcHistoryWithName> ProcessMonitor::getProcRecordByName(const MonitorProcess& monitorProcess) {
  if (std::optional<std::shared_ptr<ProcHistoryWithName>> cached = ProcessDataMap.Get(monitorProcess.ProcessName)) {
    ProcHistoryWithName& record = **cached;
    // From the second fetch on, unknown pids count as new. The run that creates a record only
    // stores its pids, so a name that starts out with 20 workers does not go to sleep for it.
    record.newCreate = false;
    // newThreadNum stays: a sleeping record is put to sleep again, its mark
    // renewed, on every run until it recovers.
    if (record.newThreadNum > kNewThreadThreshold) {
      record.Tag = "pid=-1,process=" + monitorProcess.ProcessName + ",type=" + ProcessTypeName(record.Type);
      record.status = false;
      record.sleepTime = nowSeconds();
      log::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as -1, name: %s\n",
          kNewThreadThreshold, monitorProcess.ProcessName.c_str());
    }
    return *cached;
  }
  auto record = std::make_shared<ProcHistoryWithName>(clock_);
  record->Name = monitorProcess.ProcessName;
  record->Type = monitorProcess.ProcessType;
  record->Tag = "process=" + monitorProcess.ProcessName + ",type=" + ProcessTypeName(monitorProcess.ProcessType);
  return record;
}

void ProcessMonitor::setProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid) {
  // Only an awake record takes the real pid here; the last line of this method may still replace
  // it with -1.
  if (record.status) record.Tag = pidTag(record.Name, pid, record.Type);
  if (!record.newCreate) {
    // Has to be asked before the Set below, after which every pid would look known.
    const bool known = record.ThreadsMap.Contains(pid);
    if (record.status && !known) ++record.newThreadNum;
    if (!record.status && known) ++stable;
  }
  // Storing a known pid again also renews its one-hour life, so a long-running process stays
  // known.
  record.ThreadsMap.Set(pid, true);
  // Covers both a sleeping record and one that woke recently: with the last mark at second 1000,
  // the tag stays -1 through 1179 and is the real pid from 1180. A sleepTime of 0 lies too far
  // back to have an effect.
  if (nowSeconds() - record.sleepTime < kSleepTagSeconds) record.Tag = pidTag(record.Name, -1, record.Type);
}

CollectResult ProcessMonitor::ProcessMetricsSafe(sys::ProcessTable& table,
                                                 const std::vector<MonitorProcess>& monitored,
                                                 const ProcessCpuTable& cpu, metrics::Gauges& gauges) {
  log::INFO("[ProcessMetricsSafe] start");
  std::vector<MetricValuePtr> values;
  Result<sys::ProcessReading> reading = table.Current();
  // Returns before any gauge is touched, so the alive series of the previous run stay as they
  // were.
  if (!reading.ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", reading.error().message.c_str());
    return values;
  }
  const sys::ProcessSnapshot& snapshot = *reading.value().Now;
  log::INFO("MonitorProcesses", textForm(monitored));
  // The matches point at rows of this snapshot, which therefore has to stay alive until the loop
  // below is done.
  const Result<std::vector<std::vector<const sys::ProcessRow*>>> matches = getInfoByProcName(monitored, snapshot);
  const sys::ProcUnits units = sys::HostUnits();
  // The series this run sets; any other of the family belongs to a pid or a
  // name no longer seen and leaves the page.
  std::vector<prometheus::Labels> live;

  for (size_t i = 0; i < monitored.size(); ++i) {
    const MonitorProcess& monitorProcess = monitored[i];
    log::INFO("monitorProcess", textForm(monitorProcess));
    std::shared_ptr<ProcHistoryWithName> record = getProcRecordByName(monitorProcess);
    // One failure covers the whole matching, so no record gets values in this run, not even an
    // alive value of 0, which would report a running process as dead.
    if (!matches.ok()) {
      log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", matches.error().message.c_str());
      continue;
    }
    const std::vector<const sys::ProcessRow*>& matched = matches.value()[i];
    const std::string& name = monitorProcess.ProcessName;
    if (matched.empty()) {
      values.push_back(NewMetricValue(define::ProcAlive.Name, 0, "gauge", {record->Tag}));
      live.push_back({{"process", name}, {"pid", ""}});
      gauges.ProProcessAlive().Add(live.back()).Set(0);
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", name.c_str());
      continue;
    }

    values.push_back(NewMetricValue(define::ProcAlive.Name, 1, "gauge", {record->Tag}));
    int stable = 0;
    int total = 0;
    for (const sys::ProcessRow* row : matched) {
      const sys::Process p(table.Paths(), row->Pid, units);
      // Must come before tags is copied, since it rewrites record->Tag for this pid.
      setProcRecord(*record, stable, p.Pid());
      const std::vector<std::string> tags = {record->Tag};
      // A figure that cannot be read is logged and left out on its own; the other figures of the
      // same process are still reported.
      auto add = [&](const char* metric, const Result<double>& reading) {
        if (!reading.ok()) {
          log::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", metric,
                      reading.error().message.c_str());
          return;
        }
        values.push_back(NewMetricValue(metric, reading.value(), "gauge", tags));
      };
      auto asDouble = [](auto reading) -> Result<double> {
        if (!reading.ok()) return reading.error();
        return static_cast<double>(reading.value());
      };
      add(define::ProcOpenFile.Name, asDouble(p.NumOpenFiles()));
      add(define::ProcETime.Name, elapsedSeconds(*row, snapshot, units));
      add(define::ProcCpuUsage.Name, cpu.getProcessStat(p.Pid()));
      // Read once, so that the percentage and the size describe the same moment.
      const Result<uint64_t> rss = p.RssBytes();
      add(define::ProcMemUsage.Name, memoryPercent(rss, snapshot));
      add(define::ProcMemRss.Name, asDouble(rss));
      values.push_back(NewMetricValue(define::ProcAlive.Name, 1, "gauge", tags));
      // The gauge series carries the real pid even while the record sleeps and its metric values
      // say -1.
      live.push_back({{"process", name}, {"pid", std::to_string(p.Pid())}});
      gauges.ProProcessAlive().Add(live.back()).Set(1);
      ++total;
    }
    // stable grows only while the record sleeps and total is at least 1 here, so an awake record
    // never gets in. A sleeping one with three matched pids, two of them known, has 2 against 3
    // and sleeps on; if the same three match in the next run, 3 equals 3 and it wakes.
    if (stable == total) {
      record->status = true;
      record->newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc num %d, sleep %lld\n",
          name.c_str(), stable, static_cast<long long>(record->sleepTime));
    }
    // Reached only when something matched. A name without a match is not stored again, so its
    // history runs out, and a new record that matched nothing is never cached.
    ProcessDataMap.Set(name, record);
  }
  // A failed matching saw nothing, which is no reason to drop what was seen.
  if (matches.ok()) gauges.RetainOnly({&gauges.ProProcessAlive()}, live);
  log::INFO("[ProcessMetricsSafe] end");
  return values;
}

Result<double> ProcessMonitor::elapsedSeconds(const sys::ProcessRow& row, const sys::ProcessSnapshot& snapshot,
                                              const sys::ProcUnits& units) {
  if (!row.Stat.ok()) return row.Stat.error();
  if (!snapshot.BootTime.ok()) return snapshot.BootTime.error();
  // Guards the division below, where the value is also cast to unsigned.
  if (units.ticksPerSecond <= 0) return Error{"clock ticks per second unknown"};
  // Ticks are multiplied before dividing to keep fractions of a second. Boot time 1000000 and
  // 12345 ticks at 100 per second give 1000123450 ms; at wall time 1000200 the process is 77
  // seconds old.
  const int64_t createdMs =
      static_cast<int64_t>(snapshot.BootTime.value()) * 1000 +
      static_cast<int64_t>(row.Stat.value().StartTime * 1000 / static_cast<uint64_t>(units.ticksPerSecond));
  return static_cast<double>(nowSeconds() - createdMs / 1000);
}

Result<double> ProcessMonitor::memoryPercent(const Result<uint64_t>& rss, const sys::ProcessSnapshot& snapshot) {
  if (!rss.ok()) return rss.error();
  if (!snapshot.MemTotalKb.ok()) return snapshot.MemTotalKb.error();
  // The total is in units of 1024 bytes: 104857600 resident bytes against a total of 2048000 give
  // 5 percent.
  return static_cast<double>(rss.value()) * 100 / (static_cast<double>(snapshot.MemTotalKb.value()) * 1024);
}

}  // namespace agent::funcs
