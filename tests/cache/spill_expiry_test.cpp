/*
 * Checks RemoveExpired, which deletes one spill file and reports two separate results: whether the
 * deletion worked and how many lines the file held. The tests pair these outcomes differently:
 * deleted and counted, not deleted and so not counted, deleted although it could not be read. Each
 * works in its own temporary directory on a path whose name is a decimal number.
 */
#include "cache/spill_expiry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "delivery_fixture.h"

namespace agent::cache::testing {
namespace {

TEST(RemoveExpired, CountsEveryLineOfTheFileItDeletes) {
  struct Case {
    const char* name;
    std::string content;
    int64_t lines;
  };
  // A line ends at a line feed, and a non-empty tail after the last feed counts as one more:
  // "{}\n{\"Met" has one feed and a tail, so 2.
  const Case cases[] = {
      {"empty", "", 0},
      {"one line", "{}\n", 1},
      {"an empty line among others", "{}\n\n{}\n", 3},
      {"a torn last line", "{}\n{\"Met", 2},
      {"only line feeds", "\n\n\n\n", 4},
      {"longer than a read", std::string(200 * 1024, 'x') + "\n" + std::string(100, 'y'), 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "1700000000";
    WriteFile(path, c.content);
    Expiry expiry = RemoveExpired(path);
    EXPECT_TRUE(expiry.removed.ok()) << expiry.removed.error().message;
    ASSERT_TRUE(expiry.lines.ok()) << expiry.lines.error().message;
    EXPECT_EQ(expiry.lines.value(), c.lines);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(RemoveExpired, AFileThatCannotBeDeletedIsNotCounted) {
  TempDir dir;
  // A directory with a numeric name: unlink refuses it, whoever runs the test.
  const std::string path = dir / "1700000000";
  std::filesystem::create_directories(path + "/inside");
  Expiry expiry = RemoveExpired(path);
  ASSERT_FALSE(expiry.removed.ok());
  EXPECT_NE(expiry.removed.error().message.find("remove " + path + ": "), std::string::npos);
  EXPECT_FALSE(expiry.lines.ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(RemoveExpired, AFileThatCannotBeReadIsDeletedAllTheSameAndSaysWhyItWasNotCounted) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads a file of mode 0, and a file mounted over cannot be deleted";
  }
  TempDir dir;
  const std::string path = dir / "1700000000";
  WriteFile(path, "{}\n{}\n");
  // Mode 0 stops the file from being opened, but unlink depends on the permissions of the
  // directory, so the deletion still succeeds while the count carries the open error.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  Expiry expiry = RemoveExpired(path);
  EXPECT_TRUE(expiry.removed.ok());
  ASSERT_FALSE(expiry.lines.ok());
  EXPECT_NE(expiry.lines.error().message.find("open " + path + ": Permission denied"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RemoveExpired, AFileGoneMeanwhileIsReportedNotCounted) {
  TempDir dir;
  Expiry expiry = RemoveExpired(dir / "1700000000");
  ASSERT_FALSE(expiry.removed.ok());
  EXPECT_NE(expiry.removed.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(expiry.lines.ok());
}

}  // namespace
}  // namespace agent::cache::testing
