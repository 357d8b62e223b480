#pragma once

// Time stamps in the API's answers: RFC 3339 in the local time zone.

#include <chrono>
#include <string>

namespace agent::http {

// "2006-01-02T15:04:05+08:00" ("Z" for a zero offset); with `fraction`, the
// nanoseconds follow the seconds without trailing zeros (none when zero).
std::string Rfc3339(std::chrono::system_clock::time_point t, bool fraction);

}  // namespace agent::http
