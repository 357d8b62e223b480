#pragma once

// The undecodable lines met in one reading of a spill file, as the agent log
// shows them: each logged line shows at most the first kShownBytes bytes of
// the spill line and its length, and after the first kLoggedLines the others
// are only counted and summed up in one line when the reading ends. A spill
// file of garbage, however large, thus costs a handful of log lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::cache {

// `line` as a log line shows it: whole when it is short, else its first
// kShownBytes bytes and its length.
std::string LinePiece(std::string_view line);

class UndecodableLines {
 public:
  static constexpr std::size_t kShownBytes = 256;
  static constexpr int64_t kLoggedLines = 5;

  // For the reading of the spill file at `path`.
  explicit UndecodableLines(std::string path);
  // End() unless it ran.
  ~UndecodableLines();
  UndecodableLines(const UndecodableLines&) = delete;
  UndecodableLines& operator=(const UndecodableLines&) = delete;

  // One more line that failed to decode with `error`.
  void Add(std::string_view line, const std::string& error);
  // The reading is over: writes the summary of the lines not logged, if
  // there were any, once.
  void End();

 private:
  std::string path_;
  int64_t count_ = 0;
  bool ended_ = false;
};

}  // namespace agent::cache
