/*
 * Bounds the log output for one reading: Add counts and logs until the limit, End reports the
 * remainder, and the destructor falls back on End, so a reading left early is still summed up.
 */
#include "cache/undecodable_lines.h"

#include <utility>

#include "log/log.h"

namespace agent::cache {

std::string LinePiece(std::string_view line) {
  if (line.size() <= UndecodableLines::kShownBytes) {
    return std::string(line);
  }
  return std::string(line.substr(0, UndecodableLines::kShownBytes)) + "... (" + std::to_string(line.size()) + " bytes)";
}

UndecodableLines::UndecodableLines(std::string path) : path_(std::move(path)) {}

UndecodableLines::~UndecodableLines() { End(); }

void UndecodableLines::End() {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (count_ > kLoggedLines) {
    log::ERRORF("[receiver][ReadThroughBuff] %lld more undecodable lines of %s not logged, %lld in all\n",
                static_cast<long long>(count_ - kLoggedLines), path_.c_str(), static_cast<long long>(count_));
  }
}

void UndecodableLines::Add(std::string_view line, const std::string& error) {
  // Counting comes before the comparison, so with 8 bad lines the first 5 are logged and End
  // reports 3 more, 8 in all.
  if (++count_ > kLoggedLines) {
    return;
  }
  log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", LinePiece(line).c_str(),
              error.c_str());
}

}  // namespace agent::cache
