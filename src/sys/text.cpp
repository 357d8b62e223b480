/*
 * Splits and trims text without copying it: the results are views into the caller's text and are
 * valid only while that text lives.
 */
#include "sys/text.h"

namespace agent::sys {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) {
      ++i;
    }
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) {
      ++i;
    }
    // White space at the end of the text leaves an empty word here, which is not stored.
    if (i > start) {
      words.push_back(s.substr(start, i - start));
    }
  }
  return words;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Continues after the line end, so "a\r\n\nb" gives "a", an empty line and "b".
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // A "\r" is dropped only as part of "\r\n"; a last line without "\n" keeps it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = next;
  }
  return lines;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace agent::sys
