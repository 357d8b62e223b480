#pragma once

// Golden files: the whole expected output of a test, checked in beside its
// fixture. A deliberate change of the output is one command: run the test with
// AGENT_UPDATE_GOLDEN=1 and it rewrites the file instead of comparing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace agent::testing {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The lines that differ, in order: "-" for a line only the expected text has,
// "+" for one only the actual text has; each behind its line number in the
// text it comes from. Empty when the texts have the same lines.
inline std::string LineDiff(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> a = SplitLines(expected);
  const std::vector<std::string> b = SplitLines(actual);
  // common[i][j]: length of the longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::ostringstream diff;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j == b.size() || (i < a.size() && common[i + 1][j] >= common[i][j + 1])) {
      diff << "-" << (i + 1) << ": " << a[i] << "\n";
      ++i;
    } else {
      diff << "+" << (j + 1) << ": " << b[j] << "\n";
      ++j;
    }
  }
  return diff.str();
}

inline bool UpdatingGolden() {
  const char* update = std::getenv("AGENT_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

// Whether `actual` is the text of the golden file at `path`; the failure
// message is the line diff. With AGENT_UPDATE_GOLDEN=1 the file is rewritten
// with `actual` instead, and the result is a success.
inline ::testing::AssertionResult MatchesGolden(const std::string& path, const std::string& actual) {
  if (UpdatingGolden()) {
    WriteFile(path, actual);
    std::cout << "golden file rewritten: " << path << "\n";
    return ::testing::AssertionSuccess();
  }
  if (!std::filesystem::exists(path)) {
    return ::testing::AssertionFailure() << "no golden file " << path
                                         << "; run the test with AGENT_UPDATE_GOLDEN=1 to write it. Output:\n"
                                         << actual;
  }
  const std::string diff = LineDiff(ReadFile(path), actual);
  if (diff.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the output differs from " << path << " (- golden, + now):\n"
                                       << diff << "If the change is meant, run the test with AGENT_UPDATE_GOLDEN=1.";
}

}  // namespace agent::testing
