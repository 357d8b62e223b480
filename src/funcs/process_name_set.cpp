#include "funcs/process_name_set.h"

#include <algorithm>

#include <re2/re2.h>

namespace agent::funcs {
namespace {

// Latin-1, so every byte of a name or a command line stands for itself,
// whether or not the text is valid UTF-8.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

ProcessNameSet::ProcessNameSet(const std::vector<const std::string*>& names)
    : names_(names), set_(byteOptions(), RE2::UNANCHORED) {
  bool added = !names_.empty();
  for (const std::string* name : names_) added = added && set_.Add(RE2::QuoteMeta(*name), nullptr) >= 0;
  compiled_ = added && set_.Compile();
}

void ProcessNameSet::Find(const std::string& text, std::vector<size_t>& out) const {
  out.clear();
  if (names_.empty()) return;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (compiled_) {
    if (set_.Match(text, &hits, &info)) {
      for (int hit : hits) out.push_back(static_cast<size_t>(hit));
      std::sort(out.begin(), out.end());
      return;
    }
    if (info.kind == RE2::Set::kNoError) return;  // no name in the text
  }
  // The automaton out of memory on this text (or a set that would not
  // compile): the names one by one, with the same answer.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (text.find(*names_[i]) != std::string::npos) out.push_back(i);
  }
}

}  // namespace agent::funcs
