/*
 * Compiles keyword patterns with PCRE2 and searches messages for the first one that matches.
 * KeywordMatcher does the compiling in its constructor, and errorKeywordMatch then walks the
 * results by row index, so rows_ and patterns_ must keep the same length and order.
 * KeywordPatternError goes through the same compileKeyword, so its verdict on a pattern agrees
 * with what the constructor would make of it.
 */
#include "funcs/kernel_log_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/log.h"

namespace agent::funcs {
namespace {

// Far more than any sane keyword needs on a kernel line, far less than a
// catastrophic pattern would take: such a search ends in milliseconds.
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 5000;

std::string pcre2Message(int code) {
  PCRE2_UCHAR text[256];
  // A negative result means that PCRE2 does not know the code or that the text did not fit the
  // buffer; the bare number is reported then.
  if (pcre2_get_error_message(code, text, sizeof(text)) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(text);
}

// Kernel lines may carry bytes that are not UTF-8; they simply do not match
// a UTF-8 pattern character.
pcre2_code* compileKeyword(std::string_view pattern, int& code, PCRE2_SIZE& offset) {
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                       PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
}

}  // namespace

struct KeywordMatcher::Compiled {
  // Owned here. A null pointer is fine for the destructor, since pcre2_code_free ignores it.
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

KeywordMatcher::KeywordMatcher(std::vector<config::KlogConf> rows, std::set<std::string>& reported)
    : rows_(std::move(rows)) {
  for (const config::KlogConf& row : rows_) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = compileKeyword(row.Name, code, offset);
    if (compiled == nullptr) {
      // The set belongs to the caller and outlives this constructor, so a matcher rebuilt with the
      // same bad pattern stays quiet.
      if (reported.insert(row.Name).second) {
        log::ERRORF(
            "[sys][errorKeywordMatch] keyword pattern %s does not compile at offset %zu: %s, it matches nothing",
            row.Name.c_str(), static_cast<size_t>(offset), pcre2Message(code).c_str());
      }
      // The null entry holds the row's place; without it the later patterns would be paired with
      // the wrong rows.
      patterns_.push_back(nullptr);
      continue;
    }
    auto c = std::make_unique<Compiled>();
    c->code = compiled;
    patterns_.push_back(std::move(c));
  }
}

// Defined here because destroying patterns_ needs the complete Compiled type, which the header
// only declares.
KeywordMatcher::~KeywordMatcher() = default;

std::optional<std::string> KeywordPatternError(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = compileKeyword(pattern, code, offset);
  if (compiled != nullptr) {
    pcre2_code_free(compiled);
    return std::nullopt;
  }
  return "does not compile at offset " + std::to_string(offset) + ": " + pcre2Message(code);
}

std::optional<std::string> KeywordMatcher::errorKeywordMatch(std::string_view message) const {
  if (rows_.empty()) {
    log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(pcre2_match_context_create(nullptr),
                                                                                    pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!patterns_[i]) continue;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(patterns_[i]->code, nullptr), pcre2_match_data_free);
    // The message goes in with its length, so it needs no terminating zero. No match is a negative
    // code, just like a failed search, and the loop moves on to the next row.
    int rc = pcre2_match(patterns_[i]->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0, 0,
                         data.get(), context.get());
    // A search that hit a limit counts as no match.
    if (rc >= 0) return rows_[i].Name;
  }
  return std::nullopt;
}

bool SamePatterns(const std::vector<config::KlogConf>& a, const std::vector<config::KlogConf>& b) {
  if (a.size() != b.size()) return false;
  // Order counts because the first matching row wins: "a", "b" and "b", "a" can give different
  // names for one message.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name) return false;
  }
  return true;
}

}  // namespace agent::funcs
