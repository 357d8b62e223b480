#pragma once

// Matching kernel messages against the keyword rows. Each row's `Name` is a
// PCRE2 pattern searched anywhere in the message. Patterns are compiled once
// per set of rows; a search is bounded by match and depth limits, so a pattern
// that backtracks without end gives up instead of holding the follower.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/klog_conf.h"

namespace agent::funcs {

class KeywordMatcher {
 public:
  // Compiles the patterns of `rows`. A pattern that does not compile matches
  // nothing; it is logged once, the first time `reported` does not hold it.
  KeywordMatcher(std::vector<config::KlogConf> rows, std::set<std::string>& reported);
  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  // The rows the matcher was built from, in their order.
  const std::vector<config::KlogConf>& Rows() const { return rows_; }

  // The `Name` of the first row whose pattern matches `message`, or nothing
  // (also when there are no rows, which is logged).
  std::optional<std::string> errorKeywordMatch(std::string_view message) const;

 private:
  struct Compiled;
  std::vector<config::KlogConf> rows_;
  std::vector<std::unique_ptr<Compiled>> patterns_;  // one per row; null when it did not compile
};

// Why `pattern` would match nothing as a keyword pattern (it does not
// compile, and where), or nothing when it compiles.
std::optional<std::string> KeywordPatternError(std::string_view pattern);

// Whether two row sets have the same patterns in the same order, so a matcher
// built for one serves the other.
bool SamePatterns(const std::vector<config::KlogConf>& a, const std::vector<config::KlogConf>& b);

}  // namespace agent::funcs
