#pragma once

// One JSON line per request received, appended to a file or standard output
// and flushed at once, so a test can read what arrived while the sink runs.

#include <cstdio>
#include <mutex>
#include <string>

#include "common/result.h"

namespace agent::sink {

class Recorder {
 public:
  ~Recorder();
  // "-" is standard output.
  Status Open(const std::string& path);
  void Write(const std::string& jsonLine);

 private:
  std::mutex mu_;
  std::FILE* out_ = nullptr;
  bool owned_ = false;
};

}  // namespace agent::sink
