/*
 * Builds the text of one agent log line and holds the two mappings around it, level number to tag
 * and configured name to level. FormatLine splits the instant into whole seconds and microseconds,
 * prints them as local time, then appends tag and message. For printf-style calls, VSprintf runs
 * beforehand and supplies that message. Nothing here keeps state between calls.
 */
#include "log/line_format.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace agent::log {
namespace {

constexpr std::array<std::string_view, 7> kTags = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

}  // namespace

std::string_view LevelTag(int level) {
  if (level < 0 || level >= static_cast<int>(kTags.size())) {
    return kTags[0];
  }
  return kTags[level];
}

Level ParseLevel(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "INFO" || name == "info") return kInfo;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string FormatLine(std::chrono::system_clock::time_point now, int level, std::string_view message) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // The cast to seconds cuts toward zero, so 0.25 s before 1970 gives secs 0 and micros -250000;
  // the correction below turns that into -1 and 750000.
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {  // instants before 1970 still print a proper second and fraction
    secs -= seconds(1);
    micros += 1000000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);

  // Six fraction digits: ".20" would read as two tenths of a second.
  char header[64];
  const int n = std::snprintf(header, sizeof header, "[%d-%02d-%02d %02d:%02d:%02d.%06d] ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
  const std::string_view tag = LevelTag(level);

  std::string line;
  line.reserve(static_cast<size_t>(n) + tag.size() + message.size() + 1);
  line.append(header, static_cast<size_t>(n));
  line.append(tag);
  line.append(message);
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, so the measuring pass runs on a copy and args stays
  // fresh for the second pass.
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    return {};
  }
  // n leaves out the terminator: 255 characters still fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    return std::string(small, static_cast<size_t>(n));
  }
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace agent::log
