#pragma once

// The agent log: one process-wide leveled logger writing to rotating files,
// and the process logger on standard error for start-up messages.

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

namespace agent::log {

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Creates (or replaces) the process-wide logger. Empty values take the defaults
// "log", "basalt_", ".log", 50 MiB (also for 0 or less) and "DEBUG". Ends the process
// with status 255, after "Init Logger fail: <error>" on standard output, when the
// first file cannot be opened. Lines logged while it replaces the logger land in the
// old or the new file, none is lost.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t sizeMiB,
                const std::string& level);

// "DEBUG"/"debug", "INFO"/"info", "WARN"/"warn", "ERROR"/"error"; anything else is info.
void SetLogLevel(const std::string& level);

// Blocks until every line logged so far has been written to its file.
void Flush();

// printf-style; each line ends with exactly one line feed. Logging before InitLogger
// creates the default logger under "log" in the working directory.
void DEBUGF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void INFOF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WARNF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ERRORF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes an already formatted message at the given level.
void Write(Level level, std::string message);
// Whether a line of this level gets past the cheap pre-check (warnings and errors always do).
bool Enabled(Level level);

namespace detail {
template <typename T>
void AppendArg(std::ostringstream& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    // Shortest text that reads back as the same value, not six significant digits.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.write(text, result.ptr - text);
  } else {
    out << value;
  }
}
}  // namespace detail

// Arguments separated by single blanks, without a final line feed.
template <typename... Args>
std::string JoinArgs(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " "), detail::AppendArg(out, args), first = false), ...);
  return out.str();
}

template <typename... Args>
void DEBUG(const Args&... args) {
  if (Enabled(kDebug)) Write(kDebug, JoinArgs(args...) + "\n");
}
template <typename... Args>
void INFO(const Args&... args) {
  if (Enabled(kInfo)) Write(kInfo, JoinArgs(args...) + "\n");
}
template <typename... Args>
void WARN(const Args&... args) {
  Write(kWarn, JoinArgs(args...) + "\n");
}
template <typename... Args>
void ERROR(const Args&... args) {
  Write(kError, JoinArgs(args...) + "\n");
}

// Process logger: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n" on standard error.
// ProcessFatal writes the line, waits for the agent log to be written and ends the
// process with status 1.
void ProcessLog(const char* file, int line, const std::string& message);
[[noreturn]] void ProcessFatal(const char* file, int line, const std::string& message);
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace agent::log

// Process logger entry points; they record the caller's source location.
#define PLOG(...) ::agent::log::ProcessLog(__FILE__, __LINE__, ::agent::log::JoinArgs(__VA_ARGS__))
#define PLOGF(...) ::agent::log::ProcessLog(__FILE__, __LINE__, ::agent::log::Sprintf(__VA_ARGS__))
#define PFATAL(...) ::agent::log::ProcessFatal(__FILE__, __LINE__, ::agent::log::JoinArgs(__VA_ARGS__))
#define PFATALF(...) ::agent::log::ProcessFatal(__FILE__, __LINE__, ::agent::log::Sprintf(__VA_ARGS__))
