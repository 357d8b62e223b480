/*
 * Builds log file names from a directory, prefix, local date, index and suffix, and reads the
 * index back from such a name. LogName and TodayLogPrefix must write the date alike, since the
 * latter gives the beginning shared by a day's names, and ParseIdx relies on those eight date
 * digits to find the index.
 */
#include "log/file_name.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace agent::log {

LocalDate ToLocalDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    const LocalDate& date) {
  char digits[48];
  // The index follows the date without padding: 15 January 2024 with index 3 gives "202401153".
  std::snprintf(digits, sizeof digits, "%d%02d%02d%lld", date.year, date.month, date.day, static_cast<long long>(idx));
  return dir + "/" + prefix + digits + suffix;
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, const LocalDate& date) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%d%02d%02d", date.year, date.month, date.day);
  return dir + "/" + prefix + digits;
}

Result<int32_t> ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                         const std::string& suffix) {
  std::string rest = filename;
  if (!dir.empty()) {
    // The name must lie in dir itself: "other/basalt_…log" merely contains "log".
    if (filename.compare(0, dir.size() + 1, dir + "/") != 0) {
      return Error{"invalid log filename"};
    }
    // Drops the directory and its slash. An empty `dir` skips this check and leaves the name
    // whole.
    rest = filename.substr(dir.size() + 1);
  }
  // Prefix and suffix are matched literally: a configured prefix such as "agent[1]_"
  // must not turn into a broken or different pattern.
  const RE2 pattern(RE2::QuoteMeta(prefix) + "[0-9]{8}(.*)" + RE2::QuoteMeta(suffix));
  std::string captured;
  if (!pattern.ok() || !RE2::PartialMatch(rest, pattern, &captured)) {
    return Error{"parse idx failed: invalid format"};
  }
  int32_t idx = 0;
  const char* end = captured.data() + captured.size();
  const auto [ptr, ec] = std::from_chars(captured.data(), end, idx);
  // The whole capture must be a number from 0 to the int32_t maximum: "12" passes, while "", "3a",
  // "-1" and 2147483648 are refused.
  if (ec != std::errc() || ptr != end || captured.empty() || idx < 0) {
    return Error{"parse idx failed: invalid number \"" + captured + "\""};
  }
  return idx;
}

}  // namespace agent::log
