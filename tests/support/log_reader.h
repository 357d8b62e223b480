#pragma once

// What the code under test wrote to the agent log. The agent log of a test
// program goes to one temporary directory for the whole program; a reader
// sees the lines written since it was made, so a test reads its own lines
// whatever ran before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace agent::testing {

// Points the agent log of this program at its temporary directory, on the
// first call; later calls do nothing. The directory is removed at exit.
void LogToTempDir();

class LogReader {
 public:
  // Reads what is logged from now on (calls LogToTempDir first).
  LogReader();

  // The text logged since the reader was made, every line written out first.
  std::string Text() const;
  // How often `needle` occurs in Text().
  int Count(const std::string& needle) const;
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }

 private:
  // Log file -> its size when the reader was made.
  std::map<std::string, uintmax_t> start_;
};

// Whether `done` became true within `limit`, asking every 10 ms. The default
// is generous: on a machine whose every core is busy a condition that holds
// within milliseconds when idle may take many seconds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace agent::testing
