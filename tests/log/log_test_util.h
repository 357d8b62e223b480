#pragma once

// Shared pieces of the log tests: times in local time and readers of what ended
// up in the files.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace agent::log::testing {

// Local wall-clock time, so file names and headers are predictable in any time zone.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                                       int micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(agent::testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every line of every regular file below dir.
inline std::vector<std::string> ReadAllLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      for (std::string& line : ReadLines(entry.path().string())) {
        lines.push_back(std::move(line));
      }
    }
  }
  return lines;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace agent::log::testing
