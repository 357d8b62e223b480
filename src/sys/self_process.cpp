/*
 * Measures the running process through the "self" entries of a proc directory. The CPU share and
 * the start time both begin with the process's stat line, whose start ticks count from boot, and
 * add the boot time from the system-wide stat file to place them on the Unix time line. Nothing is
 * kept between calls, so each one reads its files again and passes on the first error it meets.
 */
#include "sys/self_process.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "common/file.h"
#include "sys/process.h"

namespace agent::sys {
namespace {

int64_t ticksPerSecond() {
  // Asked of the system once, on the first call, and kept for the life of the process.
  static const int64_t ticks = sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure; falling back to 100 keeps the divisions by this value valid.
  return ticks > 0 ? ticks : 100;
}

}  // namespace

SelfProcess::SelfProcess(std::string procRoot, Clock& clock) : procRoot_(std::move(procRoot)), clock_(clock) {}

Result<PidStat> SelfProcess::stat() const {
  Result<std::string> text = file::ToString(procRoot_ + "/self/stat");
  if (!text.ok()) {
    return text.error();
  }
  return ParsePidStat(text.value());
}

Result<double> SelfProcess::startSeconds(const PidStat& stat) const {
  Result<std::string> text = file::ToString(procRoot_ + "/stat");
  if (!text.ok()) {
    return text.error();
  }
  Result<uint64_t> boot = ParseBootTime(text.value());
  if (!boot.ok()) {
    return boot.error();
  }
  // Boot time 1700000000 and 12345 start ticks at 100 per second give 1700000123.45.
  return static_cast<double>(boot.value()) + static_cast<double>(stat.StartTime) / ticksPerSecond();
}

Result<double> SelfProcess::GetCPUPercent() const {
  Result<PidStat> s = stat();
  if (!s.ok()) {
    return s.error();
  }
  Result<double> start = startSeconds(s.value());
  if (!start.ok()) {
    return start.error();
  }
  const double now = std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();
  const double elapsed = now - start.value();
  // A clock set back can put now at or before the start; this also keeps the division below from
  // dividing by zero.
  if (elapsed <= 0) {
    return 0.0;
  }
  const double cpu = static_cast<double>(s.value().Utime + s.value().Stime) / ticksPerSecond();
  // 30 CPU seconds over a life of 600 seconds give 5; several busy threads can take it above 100.
  return cpu / elapsed * 100;
}

Result<int32_t> SelfProcess::GetMemUsage() const {
  Result<std::string> text = file::ToString(procRoot_ + "/self/statm");
  if (!text.ok()) {
    return text.error();
  }
  Result<uint64_t> pages = ParseStatmResident(text.value());
  if (!pages.ok()) {
    return pages.error();
  }
  const uint64_t bytes = pages.value() * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // 5000 pages of 4096 bytes are 20480000 bytes, which the shift cuts from 19.5 to 19 MiB.
  return static_cast<int32_t>(bytes >> 20);
}

Result<std::chrono::system_clock::time_point> SelfProcess::GetCreateTime() const {
  Result<PidStat> s = stat();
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
  // The error_code form reports an unreadable directory through `error` instead of throwing.
  std::filesystem::directory_iterator tasks(procRoot_ + "/self/task", error);
  if (error) {
    return Error{"read " + procRoot_ + "/self/task: " + error.message()};
  }
  int64_t n = 0;
  for (auto it = tasks; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      return Error{"read " + procRoot_ + "/self/task: " + error.message()};
    }
    // directory_iterator leaves out "." and "..", so each entry is one thread.
    ++n;
  }
  return n;
}

}  // namespace agent::sys
