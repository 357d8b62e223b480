#include "config/repaired_json.h"

#include <algorithm>

namespace agent::config {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The length of the UTF-8 sequence at the start of `s` (not empty) when it is
// well-formed; otherwise the length of its maximal ill-formed subpart, the
// longest start of a well-formed sequence that it has, at least one byte.
struct Sequence {
  std::size_t length;
  bool wellFormed;
};

Sequence nextSequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) {
    return {1, true};
  }
  // The bytes that may follow the lead: how many, and the range of the first
  // (the later ones are always 80..BF). Table 3-7 of the Unicode standard.
  std::size_t following = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    following = 1;
  } else if (lead == 0xE0) {
    following = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    following = 2;
    high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    following = 2;
  } else if (lead == 0xF0) {
    following = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    following = 3;
  } else if (lead == 0xF4) {
    following = 3;
    high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  for (std::size_t i = 1; i <= following; ++i) {
    if (i >= s.size()) {
      return {i, false};
    }
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < low || byte > high) {
      return {i, false};
    }
    low = 0x80;
    high = 0xBF;
  }
  return {following + 1, true};
}

}  // namespace

RepairedJson::RepairedJson(std::string_view original) {
  text_.reserve(original.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < original.size()) {
    const char c = original[i];
    if (!inString || c == '"') {
      // A quote outside a string opens one; an unescaped quote inside closes it.
      inString = !inString && c == '"';
      text_ += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      // The escaped byte stays as it is: a quote must not end the string, and
      // a byte that no escape allows stays the parser's error.
      std::size_t length = std::min<std::size_t>(2, original.size() - i);
      text_.append(original.substr(i, length));
      i += length;
      continue;
    }
    Sequence sequence = nextSequence(original.substr(i));
    if (sequence.wellFormed) {
      text_.append(original.substr(i, sequence.length));
    } else {
      text_.append(kReplacementCharacter);
      replacements_.emplace_back(text_.size(), i + sequence.length);
    }
    i += sequence.length;
  }
}

std::size_t RepairedJson::lineStart(std::size_t offset) const {
  std::size_t newline = std::string_view(text_).substr(0, offset).rfind('\n');
  return newline == std::string_view::npos ? 0 : newline + 1;
}

std::size_t RepairedJson::originalOffset(std::size_t offset) const {
  // The last replacement that ends at or before `offset`; the text after it is
  // the original's, byte for byte.
  auto after = std::upper_bound(replacements_.begin(), replacements_.end(), offset,
                                [](std::size_t o, const auto& replacement) { return o < replacement.first; });
  if (after == replacements_.begin()) {
    return offset;
  }
  const auto& [repairedEnd, originalEnd] = *std::prev(after);
  return originalEnd + (offset - repairedEnd);
}

std::size_t RepairedJson::Column(std::size_t offset) const { return offset - lineStart(offset); }

std::size_t RepairedJson::OriginalColumn(std::size_t offset) const {
  // Line feeds are never replaced, so a line starts at the same place in both.
  return originalOffset(offset) - originalOffset(lineStart(offset));
}

}  // namespace agent::config
