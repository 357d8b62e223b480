#pragma once

// The black and white lists of the collectors' configuration: regular
// expressions in RE2 syntax that match anywhere in the checked text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace agent::funcs {

// A list compiled once for the many checks of one collection cycle.
class RegexpList {
 public:
  // An expression RE2 rejects, with RE2's reason.
  struct Rejected {
    std::string expression;
    std::string error;
  };

  RegexpList();
  // Compiles every expression; one that RE2 rejects matches nothing and is
  // listed by Invalid().
  explicit RegexpList(const std::vector<std::string>& expressions);
  RegexpList(RegexpList&&) noexcept;
  RegexpList& operator=(RegexpList&&) noexcept;
  ~RegexpList();

  // Whether at least one expression matches somewhere in `s`.
  bool AnyMatch(std::string_view s) const;

  const std::vector<Rejected>& Invalid() const { return invalid_; }

 private:
  std::vector<std::unique_ptr<re2::RE2>> valid_;
  std::vector<Rejected> invalid_;
};

// White-list use (`flag` true): whether an expression of the list matches
// `checkStr`, so an empty list selects nothing. Black-list use (`flag` false):
// whether none matches, so an empty list drops nothing.
bool CheckRegexpList(std::string_view checkStr, const RegexpList& regexpList, bool flag);

}  // namespace agent::funcs
