#pragma once

// How one agent log line looks: the header, the level tags and the level names.

#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>

#include "log/log.h"

namespace agent::log {

// "[DEBUG]" .. "[ERROR]"; also "[PANIC]" (5), "[FATAL]" (6) and "" for 0 or anything unknown.
std::string_view LevelTag(int level);

// Level from its configured name: "DEBUG"/"debug", "INFO"/"info", "WARN"/"warn",
// "ERROR"/"error"; every other text, "Warn" included, reads as info.
Level ParseLevel(std::string_view name);

// "[2026-12-14 09:05:03.000020] [INFO]" followed by the message and exactly one
// final line feed (added when the message lacks it, an empty message included).
std::string FormatLine(std::chrono::system_clock::time_point now, int level, std::string_view message);

// printf-style formatting into a string.
std::string VSprintf(const char* format, va_list args);

}  // namespace agent::log
