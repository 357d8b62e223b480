/*
 * Derives two sets of figures from the process table: the total number of threads with its share
 * of pid_max, and the number of processes in each of four states. ProcessPercentThread computes
 * the first set and ProcessPercent wraps it as metrics; ProcessStatus counts the second. Both take
 * their rows from the table's current reading, and a reading that fails yields no values, while a
 * single unreadable row is merely skipped.
 */
#include "funcs/process_count.h"

#include <array>
#include <map>
#include <string>

#include "common/file.h"
#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/numbers.h"

namespace agent::funcs {
Result<ProcessThreads> ProcessPercentThread(sys::ProcessTable& table) {
  const sys::HostPaths& paths = table.Paths();
  Result<std::string> pidMaxText = file::ToTrimString(paths.Proc("sys/kernel/pid_max"));
  if (!pidMaxText.ok()) return pidMaxText.error();
  Result<uint64_t> pidMax = sys::ParseUint(pidMaxText.value());
  if (!pidMax.ok()) return pidMax.error();
  // The value is the divisor of the percentage below, so zero has to be turned away first.
  if (pidMax.value() == 0) return Error{"pid_max is 0"};

  Result<sys::ProcessReading> reading = table.Current();
  if (!reading.ok()) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return reading.error();
  }
  // Every thread belongs to exactly one process, so the threads each process
  // states add up to the distinct entries of all task directories, without
  // listing one directory per process. A process that ended before its
  // reading has no row to count.
  uint64_t threads = 0;
  for (const sys::ProcessRow& row : reading.value().Now->Rows) {
    if (row.Stat.ok()) threads += row.Stat.value().NumThreads;
  }
  ProcessThreads result;
  result.Count = static_cast<double>(threads);
  // On Linux threads draw their ids from the same range as processes, hence pid_max as the base.
  // 1000 threads with a pid_max of 32768 give about 3.05 percent.
  result.UsedPercent = result.Count * 100 / static_cast<double>(pidMax.value());
  return result;
}

CollectResult ProcessPercent(sys::ProcessTable& table) {
  Result<ProcessThreads> threads = ProcessPercentThread(table);
  if (!threads.ok()) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", threads.error().message);
    return std::nullopt;
  }
  const std::vector<std::string> noTags;
  return std::vector<MetricValuePtr>{
      NewMetricValue(define::ProcCountUsedPercent.Name, threads.value().UsedPercent, "gauge", noTags),
      NewMetricValue(define::ProcTotalCount.Name, threads.value().Count, "gauge", noTags),
  };
}

Result<std::string> processStatus(const Result<sys::PidStat>& stat) {
  if (!stat.ok()) return stat.error();
  // Without this check a zero state would become a one-character string holding NUL and be counted
  // under a key of its own.
  if (stat.value().State == 0) return Error{"empty process status"};
  return std::string(1, stat.value().State);
}

// On Linux pid 2 is kthreadd, the parent of the kernel threads. kthreadd itself has parent 0, so
// it is not matched and still counts.
bool isKernelProcess(const sys::PidStat& stat) { return stat.Ppid == 2; }

CollectResult ProcessStatus(sys::ProcessTable& table) {
  Result<sys::ProcessReading> reading = table.Current();
  if (!reading.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", reading.error().message.c_str());
    return std::nullopt;
  }
  std::map<std::string, int> counts;
  for (const sys::ProcessRow& row : reading.value().Now->Rows) {
    // The parent can be tested only where the stat was read. A row with a failed stat falls
    // through to processStatus, which returns its error for the log.
    if (row.Stat.ok() && isKernelProcess(row.Stat.value())) {
      log::DEBUGF("[processStatus] kernel process %s", ("{\"pid\":" + std::to_string(row.Pid) + "}").c_str());
      continue;
    }
    Result<std::string> status = processStatus(row.Stat);
    if (!status.ok()) {
      log::ERRORF("[processStatus] get process status failed, err: %s", status.error().message.c_str());
      continue;
    }
    // States other than the four below, such as "T" or "I", are counted too but not sent.
    ++counts[status.value()];
  }
  const std::array<std::pair<const char*, const define::Metric*>, 4> reported = {{
      {"R", &define::ProcCountStatusR},
      {"D", &define::ProcCountStatusD},
      {"S", &define::ProcCountStatusS},
      {"Z", &define::ProcCountStatusZ},
  }};
  std::vector<MetricValuePtr> values;
  for (const auto& [letter, metric] : reported) {
    // Indexing the map creates a zero for a state that no process is in, so all four values are
    // sent each time.
    values.push_back(NewMetricValue(metric->Name, counts[letter], "gauge", {}));
  }
  return values;
}

}  // namespace agent::funcs
