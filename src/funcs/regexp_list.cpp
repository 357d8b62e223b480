/*
 * Compiles expressions once, keeps the rejected ones with their error text, and tests strings
 * against the valid ones.
 */
#include "funcs/regexp_list.h"

#include <re2/re2.h>

namespace agent::funcs {

RegexpList::RegexpList() = default;
RegexpList::RegexpList(RegexpList&&) noexcept = default;
RegexpList& RegexpList::operator=(RegexpList&&) noexcept = default;
RegexpList::~RegexpList() = default;

RegexpList::RegexpList(const std::vector<std::string>& expressions) {
  // The caller reports rejected expressions; RE2 must not write them to
  // standard error on its own.
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& expression : expressions) {
    auto re = std::make_unique<re2::RE2>(expression, options);
    if (re->ok()) {
      valid_.push_back(std::move(re));
    } else {
      invalid_.push_back({expression, re->error()});
    }
  }
}

bool RegexpList::AnyMatch(std::string_view s) const {
  for (const auto& re : valid_) {
    // The match may lie anywhere in the string: "eth" also accepts "veth0", unless the expression
    // is anchored.
    if (re2::RE2::PartialMatch(s, *re)) {
      return true;
    }
  }
  return false;
}

bool CheckRegexpList(std::string_view checkStr, const RegexpList& regexpList, bool flag) {
  // With flag false the answer is inverted: true when nothing matches, which includes a list
  // without valid expressions.
  return flag == regexpList.AnyMatch(checkStr);
}

}  // namespace agent::funcs
