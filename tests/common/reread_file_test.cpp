#include "common/reread_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace agent::file {
namespace {

std::string TempPath(const char* name) {
  return ::testing::TempDir() + "/reread_" + std::to_string(::getpid()) + "_" + name;
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every reading is the content at that moment, however it grew or shrank in
// between, larger than any buffer it had before, or replaced by another file
// under the same name (as a fixture tree's files are).
TEST(RereadFileTest, EachReadingIsTheWholeContentNow) {
  const std::string path = TempPath("grows");
  RereadFile file(path);
  const std::string contents[] = {"cpu 1 2 3\n", std::string(10000, 'x') + "\nend\n", "", "short\n", "replaced\n"};
  for (const std::string& content : contents) {
    if (content == "replaced\n") {
      Write(path + ".new", content);
      std::filesystem::rename(path + ".new", path);
    } else {
      Write(path, content);
    }
    Result<std::string_view> got = file.Read();
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), content);
  }
  std::remove(path.c_str());
}

TEST(RereadFileTest, AProcFileIsProducedAnewAtEveryReading) {
  RereadFile file("/proc/self/stat");
  Result<std::string_view> first = file.Read();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().substr(0, std::to_string(::getpid()).size()), std::to_string(::getpid()));
  EXPECT_TRUE(file.Read().ok());
}

// A file that cannot be opened gives the error ToString gives, and is looked
// for again at the next reading.
TEST(RereadFileTest, AMissingFileIsAnErrorAndLookedForAgain) {
  const std::string path = TempPath("late");
  RereadFile file(path);
  Result<std::string_view> missing = file.Read();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("open " + path + ": ", 0), 0u) << missing.error().message;
  Write(path, "now here\n");
  Result<std::string_view> found = file.Read();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), "now here\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace agent::file
