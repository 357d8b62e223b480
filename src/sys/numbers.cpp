/*
 * Parses whole words as numbers: a word either converts up to its last character or gives an error
 * that quotes the input as passed in. Malformed and too large words get different messages, and
 * malformed wins when both apply.
 */
#include "sys/numbers.h"

#include <charconv>
#include <string>
#include <system_error>

namespace agent::sys {
namespace {

Error syntaxError(const char* fn, std::string_view s) {
  return Error{std::string("strconv.") + fn + ": parsing \"" + std::string(s) + "\": invalid syntax"};
}

Error rangeError(const char* fn, std::string_view s) {
  return Error{std::string("strconv.") + fn + ": parsing \"" + std::string(s) + "\": value out of range"};
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) {
    return syntaxError("ParseUint", s);
  }
  // Checked before from_chars, which would report the overflow of "99999999999999999999x" without
  // a word about its tail; this way it is a syntax error.
  for (char c : s) {
    if (c < '0' || c > '9') {
      return syntaxError("ParseUint", s);
    }
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return rangeError("ParseUint", s);
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return syntaxError("ParseUint", s);
  }
  return value;
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading minus but not a plus.
  if (!digits.empty() && digits.front() == '+') {
    // With the plus gone, "+-5" would read as -5, so a second sign is refused.
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') {
      return syntaxError("ParseFloat", s);
    }
  }
  if (digits.empty()) {
    return syntaxError("ParseFloat", s);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the range, so "1e999x" is a syntax error while "1e999" is out of range.
  if (end != digits.data() + digits.size()) {
    return syntaxError("ParseFloat", s);
  }
  if (ec == std::errc::result_out_of_range) {
    return rangeError("ParseFloat", s);
  }
  if (ec != std::errc()) {
    return syntaxError("ParseFloat", s);
  }
  return value;
}

}  // namespace agent::sys
