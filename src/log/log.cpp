#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/clock.h"
#include "log/file_writer.h"
#include "log/line_format.h"
#include "log/log.h"
#include "log/rotate_logger.h"

namespace agent::log {
namespace {

// The process-wide logger. Leaked on purpose: tasks keep logging while static objects
// are destroyed at exit.
struct Global {
  std::mutex initMu;  // one creation or replacement at a time
  // Readers copy the pointer under a shared lock, so a replacement is seen whole.
  std::shared_mutex mu;
  std::shared_ptr<RotateLogger> current;
};

Global& G() {
  static auto* global = new Global;
  return *global;
}

std::shared_ptr<RotateLogger> Load() {
  std::shared_lock lock(G().mu);
  return G().current;
}

std::shared_ptr<RotateLogger> Publish(std::shared_ptr<RotateLogger> logger) {
  std::unique_lock lock(G().mu);
  G().current.swap(logger);
  return logger;
}

// Called with initMu held.
void Install(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t sizeMiB,
             const std::string& level) {
  constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() >> 20;
  const int64_t mib = sizeMiB <= 0 ? 50 : std::min(sizeMiB, kMaxMiB);
  RotateLogger::Options options{
      .dir = dir.empty() ? "log" : dir,
      .prefix = prefix.empty() ? "basalt_" : prefix,
      .suffix = suffix.empty() ? ".log" : suffix,
      .sizeBytes = mib << 20,
      // Created with its level already set, so no debug line slips in before SetLogLevel.
      .level = ParseLevel(level.empty() ? "DEBUG" : level),
  };
  Result<std::shared_ptr<RotateLogger>> created = RotateLogger::Open(std::move(options), SystemClock());
  if (!created.ok()) {
    std::printf("Init Logger fail: %s\n", created.error().message.c_str());
    std::fflush(stdout);
    WaitAllWritersWritten();
    std::_Exit(255);
  }
  // Publish first, stop second: a caller still holding the old logger finds it stopped
  // and hands its line to the new one.
  std::shared_ptr<RotateLogger> old = Publish(std::move(created.value()));
  if (old) {
    old->Stop();
  }
}

std::shared_ptr<RotateLogger> Current() {
  if (auto logger = Load()) {
    return logger;
  }
  std::lock_guard lock(G().initMu);
  if (auto logger = Load()) {
    return logger;
  }
  Install("log", "basalt_", ".log", 50, "DEBUG");
  return Load();
}

void WriteFormatted(Level level, const char* format, va_list args) { Write(level, VSprintf(format, args)); }

}  // namespace

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t sizeMiB,
                const std::string& level) {
  std::lock_guard lock(G().initMu);
  Install(dir, prefix, suffix, sizeMiB, level);
}

void SetLogLevel(const std::string& level) { Current()->SetLevel(ParseLevel(level)); }

void Flush() { WaitAllWritersWritten(); }

bool Enabled(Level level) { return level >= kWarn || level >= Current()->level(); }

void Write(Level level, std::string message) {
  std::shared_ptr<RotateLogger> logger = Current();
  while (!logger->Output(level, message)) {
    logger = Current();  // replaced meanwhile: the line goes to the new file
  }
}

void DEBUGF(const char* format, ...) {
  if (!Enabled(kDebug)) {
    return;
  }
  va_list args;
  va_start(args, format);
  WriteFormatted(kDebug, format, args);
  va_end(args);
}

void INFOF(const char* format, ...) {
  if (!Enabled(kInfo)) {
    return;
  }
  va_list args;
  va_start(args, format);
  WriteFormatted(kInfo, format, args);
  va_end(args);
}

void WARNF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kWarn, format, args);
  va_end(args);
}

void ERRORF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kError, format, args);
  va_end(args);
}

}  // namespace agent::log
