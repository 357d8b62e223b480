#pragma once

// Reads back what the code under test wrote to the agent log. The tests of the
// collectors, readers and command runner check their exact log lines.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

namespace agent::testing {

class LogCapture {
 public:
  // Lines logged from now on; the first capture of the process points the agent
  // log at a temporary directory.
  LogCapture() : start_(allText().size()) {}

  // The log text written since this capture began.
  std::string Text() const {
    std::string text = allText();
    return text.size() > start_ ? text.substr(start_) : "";
  }

  int Count(const std::string& needle) const {
    std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

  bool Contains(const std::string& needle) const { return Count(needle) > 0; }

 private:
  // Removed when the test program ends.
  struct TempDir {
    TempDir() {
      std::string pattern = (std::filesystem::temp_directory_path() / "agent-log-XXXXXX").string();
      path = ::mkdtemp(pattern.data());
      log::InitLogger(path, "capture_", ".log", 50, "DEBUG");
    }
    ~TempDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };

  static const std::string& dir() {
    static const TempDir made;
    return made.path;
  }

  // Every file of the capture directory, oldest name first.
  static std::string allText() {
    const std::string& logDir = dir();
    log::Flush();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
      std::ifstream in(file);
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  size_t start_;
};

}  // namespace agent::testing
