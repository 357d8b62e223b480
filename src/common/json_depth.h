#pragma once

// Whether JSON text nests lists and objects no deeper than a bound, decided on
// the text alone. Parsers here build documents without recursion, but writing
// a document back out and walking it recurse once per level, so a body of a
// few hundred thousand "[" would end the process on its stack. Outside input
// that must be walked is checked first.

#include <cstddef>
#include <string_view>

namespace agent {

// Nesting no deeper than any message of ours: a request, its list of values,
// each value, and room for whatever unknown keys a sender adds.
inline constexpr std::size_t kMaxJsonNesting = 64;

inline bool JsonNestingWithin(std::string_view text, std::size_t maxDepth = kMaxJsonNesting) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace agent
