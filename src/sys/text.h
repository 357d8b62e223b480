#pragma once

// Splitting of kernel and command text the way the collectors read it: words
// separated by any run of white space, lines without their line ends.

#include <string_view>
#include <vector>

namespace agent::sys {

// The white-space separated words of `s`; none for a blank text.
std::vector<std::string_view> Fields(std::string_view s);

// The lines of `text` without "\n" or "\r\n"; a last line without a line end
// counts, the empty text after a final line end does not.
std::vector<std::string_view> Lines(std::string_view text);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace agent::sys
