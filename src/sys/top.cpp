#include "sys/top.h"

#include <dirent.h>

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

constexpr size_t kTopCount = 5;
constexpr size_t kTopWords = 12;

// Logs a time-out or failure of `text` under `tag`; whether the output can be used.
bool ranWell(const ShellRun& run, const std::string& text, const char* tag) {
  if (run.result.timedOut) {
    log::ERRORF("%s exec cmd:%s timeout, killed", tag, text.c_str());
  }
  if (!run.result.err.ok()) {
    log::ERRORF("%s exec cmd:%s failed, error:%s", tag, text.c_str(), run.result.err.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::vector<std::string_view>> TopProcessLines(std::string_view output) {
  std::vector<std::vector<std::string_view>> taken;
  bool header = false;
  for (std::string_view line : Lines(output)) {
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    if (taken.size() >= kTopCount) break;
    std::vector<std::string_view> words = Fields(line);
    if (words.size() < kTopWords || words[11] == "top") continue;
    taken.push_back(std::move(words));
  }
  return taken;
}

std::string postProcessName(uint32_t pid, const std::string& process, const ShellRunner& run) {
  const std::string text = "grep 'Name:' /proc/" + std::to_string(pid) + "/status |awk '{print $2}'";
  ShellRun got = run(text, kTopCmdTimeout);
  if (!ranWell(got, text, "[sys][postProcessName]")) return process;
  std::string name = got.output;
  name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
  return name.empty() ? process : name;
}

FdCounter ProcFdCounter(std::string procRoot) {
  return [procRoot = std::move(procRoot)](std::string_view pid) -> int64_t {
    // Anything but a process id names no descriptor directory, as for ls.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    DIR* dir = ::opendir((procRoot + "/" + std::string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    int64_t entries = 0;
    while (::readdir(dir) != nullptr) ++entries;
    ::closedir(dir);
    return entries;
  };
}

Result<std::vector<TopUsage>> Top(const ShellRunner& run, const FdCounter& countFds) {
  const std::string topText = kTopCmd;
  ShellRun top = run(topText, kTopCmdTimeout);
  if (!ranWell(top, topText, "[sys][Top]")) return top.result.err.error();

  std::vector<TopUsage> usages;
  for (const std::vector<std::string_view>& words : TopProcessLines(top.output)) {
    const double files = static_cast<double>(countFds(words[0]));
    Result<double> pid = ParseFloat(words[0]);
    Result<double> cpu = ParseFloat(words[8]);
    Result<double> mem = ParseFloat(words[9]);
    bool parsed = true;
    for (const Result<double>* number : {&pid, &cpu, &mem}) {
      if (!number->ok()) {
        log::ERROR("[sys][top] strconv.ParseFloat failed:", number->error().message);
        parsed = false;
        break;
      }
    }
    if (!parsed) continue;
    if (!(pid.value() >= 0 && pid.value() <= 4294967295.0)) {
      log::ERROR("[sys][top] strconv.ParseFloat failed:", "pid " + std::string(words[0]) + " out of range");
      continue;
    }
    TopUsage usage;
    usage.Pid = static_cast<uint32_t>(pid.value());
    usage.User = std::string(words[1]);
    usage.Cpu = cpu.value();
    usage.Mem = mem.value();
    usage.File = files;
    usage.Process = std::string(words[11]);
    if (!usage.Process.empty() && usage.Process.back() == '+') {
      usage.Process = postProcessName(usage.Pid, usage.Process, run);
    }
    usages.push_back(std::move(usage));
  }
  return usages;
}

}  // namespace agent::sys
