/*
 * Appends lines to the chosen stream, one at a time under a lock; Write needs a successful Open
 * first.
 */
#include "recorder.h"

#include <cerrno>
#include <cstring>

namespace agent::sink {

Recorder::~Recorder() {
  if (owned_ && out_ != nullptr) {
    std::fclose(out_);
  }
}

Status Recorder::Open(const std::string& path) {
  if (path == "-") {
    out_ = stdout;
    return {};
  }
  out_ = std::fopen(path.c_str(), "a");
  if (out_ == nullptr) {
    return Error{"open " + path + ": " + std::strerror(errno)};
  }
  // Set only for a file opened here, so the destructor leaves standard output open.
  owned_ = true;
  return {};
}

void Recorder::Write(const std::string& jsonLine) {
  std::lock_guard lock(mu_);
  std::fputs(jsonLine.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace agent::sink
