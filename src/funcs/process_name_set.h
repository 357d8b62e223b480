#pragma once

// A set of literal names searched for within a text all at once: one scan of
// the text finds every name it contains, so matching many processes against
// many monitored names costs processes plus names, not their product.

#include <cstddef>
#include <string>
#include <vector>

#include <re2/set.h>

namespace agent::funcs {

class ProcessNameSet {
 public:
  // `names` are searched as byte strings; they must outlive the set.
  explicit ProcessNameSet(const std::vector<const std::string*>& names);

  bool Empty() const { return names_.empty(); }

  // The positions in `names` of every name `text` contains, ascending.
  void Find(const std::string& text, std::vector<size_t>& out) const;

 private:
  std::vector<const std::string*> names_;
  RE2::Set set_;
  bool compiled_ = false;
};

}  // namespace agent::funcs
