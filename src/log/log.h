#pragma once

// The agent log: one process-wide leveled logger writing to rotating files,
// and the process logger on standard error for start-up messages.

#include <cstdint>
#include <sstream>
#include <string>

namespace agent::log {

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Creates (or replaces) the process-wide logger. Empty values take the defaults
// "log", "basalt_", ".log", 50 MiB and "DEBUG". Ends the process with status 255
// when the first file cannot be opened.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t sizeMiB, const std::string& level);
void SetLogLevel(const std::string& level);

// Blocks until every line logged so far has been written to its file.
void Flush();

void DEBUGF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void INFOF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WARNF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ERRORF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes an already formatted message at the given level.
void Write(Level level, std::string message);
bool Enabled(Level level);

// Arguments separated by single blanks, ending with a line feed.
template <typename... Args>
std::string JoinArgs(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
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
void ProcessLog(const char* file, int line, const std::string& message);
[[noreturn]] void ProcessFatal(const char* file, int line, const std::string& message);
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace agent::log

// Process logger entry points; they record the caller's source location.
#define PLOG(...) ::agent::log::ProcessLog(__FILE__, __LINE__, ::agent::log::JoinArgs(__VA_ARGS__))
#define PLOGF(...) ::agent::log::ProcessLog(__FILE__, __LINE__, ::agent::log::Sprintf(__VA_ARGS__))
#define PFATAL(...) ::agent::log::ProcessFatal(__FILE__, __LINE__, ::agent::log::JoinArgs(__VA_ARGS__))
#define PFATALF(...) ::agent::log::ProcessFatal(__FILE__, __LINE__, ::agent::log::Sprintf(__VA_ARGS__))
