#pragma once

// The agent log's file set: one current file in a directory, switched to the next
// index when it grows past the size limit, and to a new name when the day changes or
// the file disappears.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "log/log.h"

namespace agent::log {

class FileWriter;

class RotateLogger {
 public:
  struct Options {
    std::string dir;  // "" means "."; one trailing "/" is dropped
    std::string prefix;
    std::string suffix;
    int64_t sizeBytes = 0;  // a file at or over this size is left on the next size check
    Level level = kDebug;
  };

  // Picks the starting file (today's newest, or the next index when that one is over
  // the limit), opens it and starts its writer.
  static Result<std::shared_ptr<RotateLogger>> Open(Options options, Clock& clock);

  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  ~RotateLogger();

  // Writes one line at the given level. Returns false, writing nothing, once the
  // logger has been stopped: the caller then hands the line to the logger that replaced it.
  bool Output(int level, std::string_view message);

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  // Ends the file set: the current writer writes what is queued and closes its file.
  void Stop();

  int64_t Index() const;
  std::string CurrentName() const;

 private:
  RotateLogger(Options options, Clock& clock, int64_t idx);

  // Runs for every line, in line order, before the line is queued.
  void CheckRotate(uint64_t count, std::chrono::system_clock::time_point now);
  // Opens name and moves writing to it; on failure writing stays on the current file.
  void SwitchTo(const std::string& name);

  const Options options_;
  Clock& clock_;
  std::atomic<int> level_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;  // guards everything below and orders lines with switches
  uint64_t count_ = 0;     // lines handed to this file set
  int64_t idx_;
  std::string currentName_;
  std::shared_ptr<FileWriter> writer_;
};

// Opens name for appending, creating its directory first (both as the process mask allows).
Result<int> OpenLogFile(const std::string& dir, const std::string& name);

}  // namespace agent::log
