#pragma once

// A JSON text whose strings are made well-formed UTF-8 before parsing: every
// ill-formed byte sequence inside a string (a key or a value) becomes U+FFFD,
// one per maximal ill-formed subpart as the Unicode standard recommends and as
// the JSON writer replaces on output. A stray byte in a value then costs that
// character instead of the whole file. Bytes outside strings are left alone:
// there they are a syntax error either way.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::config {

class RepairedJson {
 public:
  explicit RepairedJson(std::string_view original);

  const std::string& text() const { return text_; }
  bool changed() const { return !replacements_.empty(); }

  // The bytes between the last line feed before `offset` (a byte count into
  // text(), as the parser counts what it has read) and `offset`: the column
  // the parser names in an error. OriginalColumn is the column of the same
  // place in the original text.
  std::size_t Column(std::size_t offset) const;
  std::size_t OriginalColumn(std::size_t offset) const;

 private:
  std::size_t lineStart(std::size_t offset) const;
  std::size_t originalOffset(std::size_t offset) const;

  std::string text_;
  // For each replacement, in order: where it ends in text() and where the
  // sequence it replaced ends in the original.
  std::vector<std::pair<std::size_t, std::size_t>> replacements_;
};

}  // namespace agent::config
