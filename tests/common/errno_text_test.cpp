#include "common/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace agent {
namespace {

// Messages that used std::strerror now use ErrnoText: the words must not change.
TEST(ErrnoTextTest, SameWordsAsStrerror) {
  for (int err : {ENOENT, EACCES, EISDIR, ENOTDIR, ECONNREFUSED, ETIMEDOUT, 0, 12345}) {
    SCOPED_TRACE(err);
    // Copied at once: the next strerror call on this thread, ErrnoText's own
    // included, may free the text of an unknown number.
    const std::string expected = std::strerror(err);
    EXPECT_EQ(ErrnoText(err), expected);
  }
  EXPECT_EQ(ErrnoText(EISDIR), "Is a directory");
}

}  // namespace
}  // namespace agent
