#include "funcs/process_count.h"

#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>

#include "common/file.h"
#include "define/metrics.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/numbers.h"

namespace agent::funcs {
namespace {

bool startsWithDigit(const std::string& name) {
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) != 0;
}

// The names of `dir`'s entries that begin with a digit.
Result<std::vector<std::string>> digitEntries(const std::string& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  std::vector<std::string> names;
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (startsWithDigit(name)) names.push_back(std::move(name));
  }
  if (error) return Error{"open " + dir + ": " + error.message()};
  return names;
}

}  // namespace

Result<ProcessThreads> ProcessPercentThread(const sys::HostPaths& paths) {
  Result<std::string> pidMaxText = file::ToTrimString(paths.Proc("sys/kernel/pid_max"));
  if (!pidMaxText.ok()) return pidMaxText.error();
  Result<uint64_t> pidMax = sys::ParseUint(pidMaxText.value());
  if (!pidMax.ok()) return pidMax.error();
  if (pidMax.value() == 0) return Error{"pid_max is 0"};

  Result<std::vector<std::string>> procs = digitEntries(paths.Proc(""));
  if (!procs.ok()) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return procs.error();
  }
  std::unordered_set<std::string> threads;
  for (const std::string& pid : procs.value()) {
    const std::string taskDir = paths.Proc(pid + "/task");
    Result<std::vector<std::string>> tasks = digitEntries(taskDir);
    if (!tasks.ok()) {
      log::ERRORF("[sys][ProcessPercentThread] read file %s error", taskDir.c_str());
      return tasks.error();
    }
    threads.insert(tasks.value().begin(), tasks.value().end());
  }
  ProcessThreads result;
  result.Count = static_cast<double>(threads.size());
  result.UsedPercent = result.Count * 100 / static_cast<double>(pidMax.value());
  return result;
}

CollectResult ProcessPercent(const sys::HostPaths& paths) {
  Result<ProcessThreads> threads = ProcessPercentThread(paths);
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
  if (stat.value().State == 0) return Error{"empty process status"};
  return std::string(1, stat.value().State);
}

bool isKernelProcess(const sys::PidStat& stat) { return stat.Ppid == 2; }

CollectResult ProcessStatus(const sys::HostPaths& paths) {
  Result<std::vector<int32_t>> pids = sys::Pids(paths);
  if (!pids.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.error().message.c_str());
    return std::nullopt;
  }
  std::map<std::string, int> counts;
  for (int32_t pid : pids.value()) {
    const Result<sys::PidStat> stat = sys::Process(paths, pid).Stat();
    if (stat.ok() && isKernelProcess(stat.value())) {
      log::DEBUGF("[processStatus] kernel process %s", ("{\"pid\":" + std::to_string(pid) + "}").c_str());
      continue;
    }
    Result<std::string> status = processStatus(stat);
    if (!status.ok()) {
      log::ERRORF("[processStatus] get process status failed, err: %s", status.error().message.c_str());
      continue;
    }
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
    values.push_back(NewMetricValue(metric->Name, counts[letter], "gauge", {}));
  }
  return values;
}

}  // namespace agent::funcs
