/*
 * Reads procfs text and turns it into process facts in two layers: free parsers that work on text
 * alone, and Process methods that read a file of one pid and hand it to them. Status, Ppid and
 * CpuPercent all go through Stat, so each call parses the stat file again and two calls can see
 * different moments. Read errors of a process pass through goneOr, which gives an ended process
 * one common wording that ProcessGone looks for.
 */
#include "sys/process.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/errno_text.h"
#include "common/file.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A read of a process that ended fails with ENOENT, or ESRCH when it ended
// during the read; both are worded as kProcessGone.
Error goneOr(Error error) {
  // Only a text at the very end of the message is replaced, so the same words inside a path stay
  // as they are. The ESRCH text, "No such process", would not be found by ProcessGone without
  // this.
  for (int err : {ENOENT, ESRCH}) {
    const std::string text = ErrnoText(err);
    const size_t at = error.message.rfind(text);
    if (at != std::string::npos && at + text.size() == error.message.size()) {
      error.message.replace(at, text.size(), kProcessGone);
      return error;
    }
  }
  return error;
}

Result<int32_t> parsePid(std::string_view word) {
  Result<uint64_t> value = ParseUint(word);
  if (!value.ok()) return value.error();
  // Checked before the cast below, which would otherwise turn a larger number into some other pid.
  if (value.value() > static_cast<uint64_t>(INT32_MAX)) {
    return Error{"pid out of range: \"" + std::string(word) + "\""};
  }
  return static_cast<int32_t>(value.value());
}

Result<int64_t> parseSigned(std::string_view word) {
  const bool negative = !word.empty() && word.front() == '-';
  Result<uint64_t> value = ParseUint(negative ? word.substr(1) : word);
  if (!value.ok()) return value.error();
  // The most negative value has a magnitude one above the largest positive
  // one, and has no positive counterpart to negate.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (value.value() > limit) {
    return Error{"strconv.ParseInt: parsing \"" + std::string(word) + "\": value out of range"};
  }
  // The subtraction is unsigned and wraps: for "-5" it gives 2^64 - 5, which converts to -5. The
  // most negative value comes out right too, without a signed overflow.
  return static_cast<int64_t>(negative ? 0 - value.value() : value.value());
}

}  // namespace

// Compared in lower case, because the C library's own wording starts with a capital letter.
bool ProcessGone(const Error& error) { return lower(error.message).find(kProcessGone) != std::string::npos; }

Result<PidStat> ParsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error{"bad stat content: no command name in parentheses"};
  }
  PidStat stat;
  Result<int32_t> pid = parsePid(TrimSpace(text.substr(0, open)));
  if (!pid.ok()) return pid.error();
  stat.Pid = pid.value();
  // From "7 (a) b) S 1 ..." the first "(" is at 2 and the last ")" at 7, so the name is the 4
  // characters "a) b".
  stat.Comm = std::string(text.substr(open + 1, close - open - 1));

  // After the name: state (0), ppid (1), ..., utime (11), stime (12), ...,
  // num_threads (17), starttime (19), vsize (20), rss (21).
  const std::vector<std::string_view> words = Fields(text.substr(close + 1));
  // 20 words reach index 19, the start time, the last field that must be there. With 20 or 21
  // words the loop below stops before index 21 and RssPages stays 0.
  if (words.size() < 20) {
    return Error{"bad stat content: " + std::to_string(words.size()) + " fields after the command name"};
  }
  if (words[0].size() != 1) {
    return Error{"bad stat content: state \"" + std::string(words[0]) + "\""};
  }
  stat.State = words[0][0];
  Result<int64_t> ppid = parseSigned(words[1]);
  if (!ppid.ok()) return ppid.error();
  stat.Ppid = static_cast<int32_t>(ppid.value());
  uint64_t* wanted[] = {&stat.Utime, &stat.Stime, &stat.NumThreads, &stat.StartTime, &stat.RssPages};
  const size_t at[] = {11, 12, 17, 19, 21};
  for (size_t i = 0; i < 5 && at[i] < words.size(); ++i) {
    Result<uint64_t> value = ParseUint(words[at[i]]);
    if (!value.ok()) return value.error();
    *wanted[i] = value.value();
  }
  return stat;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  // Drops just the one NUL that ends the last argument. "a", NUL, "b", NUL gives two arguments,
  // while an empty last argument, as in "a", NUL, NUL, is kept as an empty string.
  if (text.back() == '\0') text.remove_suffix(1);
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find('\0', begin);
    args.emplace_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return args;
}

Result<uint64_t> ParseStatmResident(std::string_view text) {
  const std::vector<std::string_view> words = Fields(text);
  if (words.size() < 2) {
    return Error{"bad statm content: \"" + std::string(TrimSpace(text)) + "\""};
  }
  return ParseUint(words[1]);
}

Result<uint64_t> ParseBootTime(std::string_view procStat) {
  for (std::string_view line : Lines(procStat)) {
    const std::vector<std::string_view> words = Fields(line);
    if (words.size() == 2 && words[0] == "btime") return ParseUint(words[1]);
  }
  return Error{"no btime line in stat"};
}

ProcUnits HostUnits() {
  // Static, so sysconf is asked once, at the first call; the initialisation is thread-safe.
  static const ProcUnits units{sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE)};
  return units;
}

double CpuPercentBetween(uint64_t ticksBefore, uint64_t ticksAfter, std::chrono::nanoseconds elapsed,
                         int64_t ticksPerSecond) {
  // Keeps the unsigned difference below from wrapping and both divisions from a zero divisor. It
  // also covers sysconf's -1 for an unknown tick rate.
  if (elapsed <= elapsed.zero() || ticksAfter < ticksBefore || ticksPerSecond <= 0) return 0;
  const double busySeconds = static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(ticksPerSecond);
  // 100 to 150 ticks at 100 per second are 0.5 busy seconds; over 2 seconds that is 25 percent.
  // Threads busy on several CPUs can take the result above 100.
  return busySeconds / std::chrono::duration<double>(elapsed).count() * 100;
}

Process::Process(const HostPaths& paths, int32_t pid, ProcUnits units) : paths_(paths), pid_(pid), units_(units) {}

Result<std::string> Process::read(std::string_view file) const {
  Result<std::string> text = file::ToString(paths_.Proc(std::to_string(pid_) + "/" + std::string(file)));
  if (!text.ok()) return goneOr(text.error());
  return text;
}

Result<std::vector<std::string>> Process::Cmdline() const {
  Result<std::string> text = read("cmdline");
  if (!text.ok()) return text.error();
  return ParseCmdline(text.value());
}

Result<PidStat> Process::Stat() const {
  Result<std::string> text = read("stat");
  if (!text.ok()) return text.error();
  return ParsePidStat(text.value());
}

Result<std::string> Process::Status() const {
  Result<PidStat> stat = Stat();
  if (!stat.ok()) return stat.error();
  return std::string(1, stat.value().State);
}

Result<int32_t> Process::Ppid() const {
  Result<PidStat> stat = Stat();
  if (!stat.ok()) return stat.error();
  return stat.value().Ppid;
}

Result<int64_t> Process::NumOpenFiles() const {
  const std::string dir = paths_.Proc(std::to_string(pid_) + "/fd");
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return goneOr(Error{"open " + dir + ": " + error.message()});
  int64_t count = 0;
  // A failed increment makes the iterator equal to the end iterator, so the loop ends as if the
  // directory were finished. The check after the loop is what tells a partial count from a full
  // one.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    ++count;
  }
  if (error) return goneOr(Error{"readdirent " + dir + ": " + error.message()});
  return count;
}

Result<uint64_t> Process::RssBytes() const {
  Result<std::string> text = read("statm");
  if (!text.ok()) return text.error();
  Result<uint64_t> pages = ParseStatmResident(text.value());
  if (!pages.ok()) return pages.error();
  return pages.value() * static_cast<uint64_t>(units_.pageSize);
}

Result<double> Process::CpuPercent(Clock& clock, std::chrono::nanoseconds window) const {
  Result<PidStat> before = Stat();
  if (!before.ok()) return before.error();
  // Started after the first reading, so the time spent on it is not counted. The measured time and
  // not `window` is the divisor, so a sleep that overruns does not raise the percentage.
  const auto start = clock.Monotonic();
  clock.Sleep(window);
  Result<PidStat> after = Stat();
  if (!after.ok()) return after.error();
  return CpuPercentBetween(before.value().Utime + before.value().Stime, after.value().Utime + after.value().Stime,
                           clock.Monotonic() - start, units_.ticksPerSecond);
}

Result<std::vector<int32_t>> Pids(const HostPaths& paths) {
  const std::string dir = paths.Proc("");
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return Error{"open " + dir + ": " + error.message()};
  std::vector<int32_t> pids;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // procfs also holds entries such as "meminfo" and "self", which are no pids.
    if (!allDigits(name)) continue;
    Result<int32_t> pid = parsePid(name);
    // An all-digit name above the int32 range is skipped without failing the list.
    if (pid.ok()) pids.push_back(pid.value());
  }
  if (error) return Error{"readdirent " + dir + ": " + error.message()};
  // Directory iteration has no guaranteed order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<Process> OpenProcess(const HostPaths& paths, int32_t pid) {
  const std::string dir = paths.Proc(std::to_string(pid));
  std::error_code error;
  // The error code only selects the overload that does not throw; whatever makes the check fail is
  // reported as gone. Success holds for this moment only, so later reads can still find the
  // process ended.
  if (!std::filesystem::is_directory(dir, error)) {
    return Error{"process " + std::to_string(pid) + ": " + std::string(kProcessGone)};
  }
  return Process(paths, pid);
}

}  // namespace agent::sys
