#include "sys/self_process.h"

#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "common/file.h"
#include "sys/numbers.h"
#include "sys/process.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

// Positions after the command name, counting the state (field 3) as 0.
constexpr size_t kUtime = 11;
constexpr size_t kStime = 12;
constexpr size_t kStarttime = 19;
constexpr size_t kRss = 21;

int64_t ticksPerSecond() {
  static const int64_t ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

}  // namespace

Result<SelfStat> ParseSelfStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return Error{"bad stat content: no command name"};
  }
  std::vector<std::string_view> fields = Fields(text.substr(close + 1));
  if (fields.size() <= kRss) {
    return Error{"bad stat content: " + std::to_string(fields.size()) + " fields after the command name"};
  }
  SelfStat stat;
  for (auto [at, into] : {std::pair{kUtime, &stat.utime}, {kStime, &stat.stime}, {kStarttime, &stat.starttime}}) {
    Result<uint64_t> value = ParseUint(fields[at]);
    if (!value.ok()) {
      return value.error();
    }
    *into = value.value();
  }
  Result<uint64_t> rss = ParseUint(fields[kRss]);
  if (!rss.ok()) {
    return rss.error();
  }
  stat.rss = static_cast<int64_t>(rss.value());
  return stat;
}

SelfProcess::SelfProcess(std::string procRoot, Clock& clock) : procRoot_(std::move(procRoot)), clock_(clock) {}

Result<SelfStat> SelfProcess::stat() const {
  Result<std::string> text = file::ToString(procRoot_ + "/self/stat");
  if (!text.ok()) {
    return text.error();
  }
  return ParseSelfStat(text.value());
}

Result<double> SelfProcess::startSeconds(const SelfStat& stat) const {
  Result<std::string> text = file::ToString(procRoot_ + "/stat");
  if (!text.ok()) {
    return text.error();
  }
  Result<uint64_t> boot = ParseBootTime(text.value());
  if (!boot.ok()) {
    return boot.error();
  }
  return static_cast<double>(boot.value()) + static_cast<double>(stat.starttime) / ticksPerSecond();
}

Result<double> SelfProcess::GetCPUPercent() const {
  Result<SelfStat> s = stat();
  if (!s.ok()) {
    return s.error();
  }
  Result<double> start = startSeconds(s.value());
  if (!start.ok()) {
    return start.error();
  }
  const double now = std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();
  const double elapsed = now - start.value();
  if (elapsed <= 0) {
    return 0.0;
  }
  const double cpu = static_cast<double>(s.value().utime + s.value().stime) / ticksPerSecond();
  return cpu / elapsed * 100;
}

Result<int32_t> SelfProcess::GetMemUsage() const {
  Result<SelfStat> s = stat();
  if (!s.ok()) {
    return s.error();
  }
  const int64_t bytes = s.value().rss * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  return static_cast<int32_t>(bytes >> 20);
}

Result<std::chrono::system_clock::time_point> SelfProcess::GetCreateTime() const {
  Result<SelfStat> s = stat();
  if (!s.ok()) {
    return s.error();
  }
  Result<double> start = startSeconds(s.value());
  if (!start.ok()) {
    return start.error();
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(start.value())));
}

Result<int64_t> SelfProcess::ThreadNum() const {
  std::error_code error;
  std::filesystem::directory_iterator tasks(procRoot_ + "/self/task", error);
  if (error) {
    return Error{"read " + procRoot_ + "/self/task: " + error.message()};
  }
  int64_t n = 0;
  for (auto it = tasks; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      return Error{"read " + procRoot_ + "/self/task: " + error.message()};
    }
    ++n;
  }
  return n;
}

}  // namespace agent::sys
