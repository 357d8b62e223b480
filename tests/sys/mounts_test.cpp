/*
 * Checks the parsing of the mount table and the decoding of its paths. ReadMounts opens a host's
 * table, ParseMounts splits the text into lines of four words, and UnescapeMountPath is a separate
 * step that callers apply to a mount point themselves.
 */
#include "sys/mounts.h"

#include <gtest/gtest.h>

#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FixtureHost;
using agent::testing::FixturePath;

// Argument-dependent lookup from inside gtest does not reach this unnamed namespace, so the tests
// write == out within EXPECT_TRUE instead of using EXPECT_EQ.
bool operator==(const MountLine& a, const MountLine& b) {
  return a.device == b.device && a.mountPoint == b.mountPoint && a.fsType == b.fsType && a.options == b.options;
}

TEST(ReadMounts, GivesTheFirstFourWordsOfEveryLongEnoughLine) {
  Result<std::vector<MountLine>> mounts = ReadMounts(FixtureHost("proc-mounts-typical"));
  ASSERT_TRUE(mounts.ok()) << mounts.error().message;
  // "broken line" and the blank line have fewer than four words.
  ASSERT_EQ(mounts.value().size(), 15u);
  EXPECT_TRUE((mounts.value().front() == MountLine{"/dev/sda1", "/", "ext4", "rw,relatime,errors=remount-ro"}));
  // The blank in the path is still written as \040, because reading the table does not decode it.
  EXPECT_TRUE((mounts.value()[12] == MountLine{"/dev/sdb1", "/mnt/usb\\040disk", "ext4", "rw,nosuid"}));
  EXPECT_TRUE((mounts.value()[13] == MountLine{"overlay", "/var/lib/app/overlay", "overlay", "ro"}));
  EXPECT_TRUE((mounts.value().back() == MountLine{"/dev/sdc1", "/run", "ext4", "ro,relatime"}));
}

TEST(ReadMounts, MissingTableIsAnError) {
  Result<std::vector<MountLine>> mounts = ReadMounts(FixtureHost("no-such-root"));
  ASSERT_FALSE(mounts.ok());
  EXPECT_EQ(mounts.error().message, "open " + FixturePath("no-such-root") + "/proc/mounts: No such file or directory");
}

TEST(ParseMounts, SplitsOnAnyWhiteSpaceAndKeepsFourWords) {
  // "x y z" is one word short and is dropped, words after the fourth are ignored, and the last
  // line counts without a line end.
  std::vector<MountLine> mounts = ParseMounts("a\t/b  c d,e\r\nx y z\n\nf /g h i extra 0 0");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_TRUE((mounts[0] == MountLine{"a", "/b", "c", "d,e"}));
  EXPECT_TRUE((mounts[1] == MountLine{"f", "/g", "h", "i"}));
  EXPECT_TRUE(ParseMounts("").empty());
}

TEST(UnescapeMountPath, DecodesOctalEscapesOnly) {
  struct Case {
    const char* word;
    std::string path;
  } cases[] = {
      {"/mnt/usb\\040disk", "/mnt/usb disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/plain", "/plain"},
      {"/end\\04", "/end\\04"},    // too short to be an escape
      {"/x\\08y", "/x\\08y"},      // 8 is not an octal digit
      {"/big\\400", "/big\\400"},  // above one byte
      {"\\134\\040", "\\ "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(UnescapeMountPath(c.word), c.path);
  }
}

}  // namespace
}  // namespace agent::sys
