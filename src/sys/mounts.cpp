/*
 * Splits the mount table into lines and words, and separately decodes the octal escapes in a word.
 * ParseMounts leaves the words escaped, so a caller that needs the real path passes the mount
 * point through UnescapeMountPath.
 */
#include "sys/mounts.h"

#include "common/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::vector<MountLine> ParseMounts(std::string_view text) {
  std::vector<MountLine> mounts;
  for (std::string_view line : Lines(text)) {
    // Splitting at blanks is sound because a blank inside a path is written as "\040", which keeps
    // the path one word.
    std::vector<std::string_view> words = Fields(line);
    if (words.size() < 4) {
      continue;
    }
    mounts.push_back(
        MountLine{std::string(words[0]), std::string(words[1]), std::string(words[2]), std::string(words[3])});
  }
  return mounts;
}

Result<std::vector<MountLine>> ReadMounts(const HostPaths& paths) {
  Result<std::string> text = file::ToString(paths.Proc("mounts"));
  if (!text.ok()) {
    return text.error();
  }
  return ParseMounts(text.value());
}

std::string UnescapeMountPath(std::string_view word) {
  std::string path;
  path.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    // Three octal digits of at most 0377 make one byte.
    if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] <= '3' && isOctal(word[i + 1]) && isOctal(word[i + 2]) &&
        isOctal(word[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Output is not scanned again, so "\134040"
      // becomes the text "\040" and not a blank.
      path += static_cast<char>((word[i + 1] - '0') * 64 + (word[i + 2] - '0') * 8 + (word[i + 3] - '0'));
      i += 3;
      continue;
    }
    path += word[i];
  }
  return path;
}

}  // namespace agent::sys
