/*
 * Sends process messages straight to standard error, past the agent log's level check and queue.
 * ProcessLog builds the whole line before its single write; ProcessFatal calls it first, then
 * drains the agent log and ends the process. Sprintf supplies the text for the printf-style
 * macros.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "log/file_writer.h"
#include "log/line_format.h"
#include "log/log.h"

namespace agent::log {

void ProcessLog(const char* file, int line, const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Keeps only what follows the last slash: src/log/log.cpp becomes log.cpp, and a path without a
  // slash stays whole.
  std::string_view name = file;
  if (const size_t slash = name.find_last_of('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  char head[64];
  const int n = std::snprintf(head, sizeof head, "%d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(head, static_cast<size_t>(n));
  text.append(name);
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text += message;
  if (text.back() != '\n') {
    text += '\n';
  }
  // One call per line keeps lines of concurrent callers apart.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void ProcessFatal(const char* file, int line, const std::string& message) {
  ProcessLog(file, line, message);
  // What the agent log already holds explains the end; write it before leaving.
  WaitAllWritersWritten();
  // _Exit runs no exit handlers and need not flush stdio buffers, so both streams are flushed by
  // hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return text;
}

}  // namespace agent::log
