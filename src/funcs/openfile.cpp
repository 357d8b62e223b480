/*
 * Reports how many file handles are open, the maximum, and the ratio of the two. OpenFileNum gets
 * the used and the global figure through firstNumber, then looks in limits.conf for a hard limit
 * for all users and keeps the smaller maximum. Both paths read through getSysOpenFileStat, which
 * hands back words or an error. A missing limit line is an expected outcome, marked by the shared
 * LimitUnable object; other failures are logged and end the run without values.
 */
#include "funcs/openfile.h"

#include <algorithm>

#include "common/file.h"
#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

std::shared_ptr<const Error> errorOf(std::string message) {
  return std::make_shared<const Error>(Error{std::move(message)});
}

// Copies the words out of the text they point into, which is local to getSysOpenFileStat and gone
// once that returns.
std::vector<std::string> toStrings(const std::vector<std::string_view>& words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// The first word of a mode-0 file, or no value after logging `readLog` or
// `parseLog` with the error.
std::optional<double> firstNumber(const std::string& path, const char* readLog, const char* parseLog) {
  FileFields line = getSysOpenFileStat(path, 0);
  if (line.err) {
    log::ERRORF(readLog, line.err->message.c_str());
    return std::nullopt;
  }
  // Mode 0 succeeds only with at least one word, so the first field exists here.
  Result<double> value = sys::ParseFloat(line.fields[0]);
  if (!value.ok()) {
    log::ERRORF(parseLog, value.error().message.c_str());
    return std::nullopt;
  }
  return value.value();
}

}  // namespace

const std::shared_ptr<const Error>& LimitUnable() {
  // Built once, on first use. A new object per call would break the pointer comparison in
  // OpenFileNum.
  static const std::shared_ptr<const Error> unable = errorOf("/etc/security/limits.conf is commented, limit unable");
  return unable;
}

FileFields getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) {
    return {{}, errorOf("bad mode")};
  }
  Result<std::string> text = file::ToString(path);
  if (!text.ok()) {
    return {{}, errorOf(text.error().message)};
  }
  std::vector<std::string_view> lines = sys::Lines(text.value());
  if (mode == 0) {
    // A first line without words would leave the caller no number to read.
    if (lines.empty() || sys::Fields(lines[0]).empty()) {
      return {{}, errorOf("bad mode")};
    }
    return {toStrings(sys::Fields(lines[0])), nullptr};
  }
  for (std::string_view line : lines) {
    std::vector<std::string_view> words = sys::Fields(line);
    // The first matching line wins. A commented line such as "#* hard nofile 65535" fails on its
    // first word, and one with a trailing remark fails on the word count.
    if (words.size() == 4 && words[0] == "*" && words[1] == "hard" && words[2] == "nofile") {
      return {toStrings(words), nullptr};
    }
  }
  return {{}, LimitUnable()};
}

CollectResult OpenFileNum(const sys::HostPaths& paths) {
  std::optional<double> used =
      firstNumber(paths.Proc("sys/fs/file-nr"), "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                  "[funcs][OpenFileNum] open file used ParseFloat error: %s");
  if (!used) {
    return std::nullopt;
  }
  std::optional<double> globalMax =
      firstNumber(paths.Proc("sys/fs/file-max"), "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                  "[funcs][OpenFileNum] open file max global ParseFloat error: %s");
  if (!globalMax) {
    return std::nullopt;
  }

  // Starting from the global figure means that a missing limit line has no effect on the minimum
  // below.
  double localMax = *globalMax;
  FileFields limit = getSysOpenFileStat(paths.Root("etc/security/limits.conf"), 1);
  if (limit.err && limit.err != LimitUnable()) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s", limit.err->message.c_str());
    return std::nullopt;
  }
  if (!limit.err) {
    // A mode 1 match has exactly four words, so index 3 is the limit itself.
    Result<double> value = sys::ParseFloat(limit.fields[3]);
    if (!value.ok()) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s", value.error().message.c_str());
      return std::nullopt;
    }
    localMax = value.value();
  }

  // With a file-max of 800000 and a hard limit of 64000 the maximum is 64000, and 1600 handles in
  // use give a fraction of 0.025.
  double max = std::min(*globalMax, localMax);
  // A zero or negative maximum has no meaningful fraction; sending inf or nan
  // would only mislead the alarms built on it.
  if (!(max > 0)) {
    // The negated comparison also leads here for a NaN maximum, which a test for `max <= 0` would
    // let through.
    log::ERRORF("[funcs][OpenFileNum] open file max is %g, no used fraction", max);
    return std::nullopt;
  }
  const std::vector<std::string> noTags;
  return std::vector<MetricValuePtr>{
      NewMetricValue(define::OpenFileUsed, *used, "gauge", noTags),
      NewMetricValue(define::OpenFileUsedPercent, *used / max, "gauge", noTags),
      NewMetricValue(define::OpenFileMax, max, "gauge", noTags),
  };
}

}  // namespace agent::funcs
