#pragma once

#include <chrono>
#include <string>

namespace agent {

// "2026-12-15 04:29:32.123456789 +0000 UTC m=+0.001234567": the wall time with
// its zone and the seconds elapsed since the process started.
std::string FormatStartTime(std::chrono::system_clock::time_point now, std::chrono::nanoseconds sinceStart);

// Appends one "agent start time: ..." line to fatal.log inside `logDir`.
void CatchFatalInfo(const std::string& logDir);

// The moment the process started, for the monotonic reading above.
std::chrono::steady_clock::time_point ProcessStart();

}  // namespace agent
