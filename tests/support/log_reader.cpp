#include "support/log_reader.h"

#include <filesystem>
#include <thread>

#include "log/log.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

const std::string& logDir() {
  static const TempDir dir;  // lines logged after its removal at exit go nowhere
  static const bool started = [] {
    log::InitLogger(dir.path(), "test_", ".log", 50, "DEBUG");
    return true;
  }();
  (void)started;
  return dir.path();
}

// Every log file with its size, in name order.
std::map<std::string, uintmax_t> fileSizes() {
  log::Flush();
  std::map<std::string, uintmax_t> sizes;
  for (const auto& entry : std::filesystem::directory_iterator(logDir())) {
    std::error_code ec;
    const uintmax_t size = entry.file_size(ec);
    sizes[entry.path().string()] = ec ? 0 : size;
  }
  return sizes;
}

}  // namespace

void LogToTempDir() { logDir(); }

LogReader::LogReader() : start_(fileSizes()) {}

std::string LogReader::Text() const {
  std::string text;
  for (const auto& [path, size] : fileSizes()) {
    std::string content = ReadFile(path);
    const auto seen = start_.find(path);
    // A file shorter than when the reader was made has been replaced: all of it is new.
    if (seen != start_.end() && seen->second <= content.size()) {
      content.erase(0, seen->second);
    }
    text += content;
  }
  return text;
}

int LogReader::Count(const std::string& needle) const {
  if (needle.empty()) return 0;
  const std::string text = Text();
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace agent::testing
