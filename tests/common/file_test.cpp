/*
 * Tests the file helpers: an existence check, reading a file whole or trimmed, and reading it line
 * by line through a Reader. A Reader works on text in memory or on an opened file, and ReadLine
 * yields lines until it reports the end or an error. The line cases run through both sources with
 * different buffer sizes, since a line or its ending may be split between two fills.
 */
#include "common/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace agent::file {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every line the reader hands out, up to the end of the text.
std::vector<std::string> allLines(Reader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = ReadLine(reader);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the next check ends the loop. The message is evaluated only on failure.
    EXPECT_TRUE(line.ok()) << line.error().message;
    if (!line.ok() || !line.value()) {
      return lines;
    }
    lines.push_back(*line.value());
  }
}

TEST(FileTest, IsExistReadsThePathStatus) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("present"), "x");
  // The link's target is never created. IsExist follows links, so a dangling one counts as absent,
  // as does a path below a regular file.
  ASSERT_EQ(::symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);

  EXPECT_TRUE(IsExist(dir.Join("present")));
  EXPECT_TRUE(IsExist(dir.path()));
  EXPECT_FALSE(IsExist(dir.Join("gone")));
  EXPECT_FALSE(IsExist(dir.Join("dangling")));
  EXPECT_FALSE(IsExist(dir.Join("present/below")));
}

TEST(FileTest, ToStringReturnsTheWholeFile) {
  testing::TempDir dir;
  // Large enough to show up a read that stops after one short buffer, with a NUL byte that would
  // cut the content at 1000 bytes if it were handled as a C string.
  std::string content(200000, 'a');
  content[1000] = '\0';
  content += "\nend";
  testing::WriteFile(dir.Join("big"), content);

  auto read = ToString(dir.Join("big"));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), content);

  testing::WriteFile(dir.Join("empty"), "");
  auto empty = ToString(dir.Join("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
}

TEST(FileTest, ToStringReportsOpenAndReadErrors) {
  testing::TempDir dir;
  auto missing = ToString(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, HasSubstr("open " + dir.Join("missing")));
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));

  // A directory can be opened for reading but not read, so the message starts with "read" here and
  // with "open" for the missing file.
  auto directory = ToString(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(directory.error().message, HasSubstr("read " + dir.path()));
  EXPECT_THAT(directory.error().message, HasSubstr("Is a directory"));
}

TEST(FileTest, ToTrimStringStripsWhiteSpaceAtBothEnds) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"4.19.0-18-amd64\n", "4.19.0-18-amd64"},
      {" \t\r\n value with  inner blanks \n\n", "value with  inner blanks"},
      {"\n \t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    testing::WriteFile(dir.Join("f"), c.content);
    auto read = ToTrimString(dir.Join("f"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), c.want) << "content: " << c.content;
  }
  EXPECT_FALSE(ToTrimString(dir.Join("missing")).ok());
}

TEST(FileTest, ReadLineSplitsTextIntoLines) {
  // Longer than three buffer fills, so the line has to be gathered from several pieces.
  const std::string longLine(3 * Reader::kBufferSize + 17, 'x');
  // A "\r\n" whose "\r" ends one buffer fill and whose "\n" begins the next.
  const std::string straddling(Reader::kBufferSize - 1, 'y');
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  // A line end closes a line rather than starting another: "a\n" is one line and "\n\n" two empty
  // ones. A "\r" is dropped only directly before "\n", so it stays inside a line and at the end of
  // the text.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"one line with line end", "a\n", {"a"}},
      {"last line without line end", "a\nb", {"a", "b"}},
      {"crlf line ends", "a\r\nb\r\n", {"a", "b"}},
      {"empty lines", "\n\n", {"", ""}},
      {"lone carriage return stays", "a\rb\n", {"a\rb"}},
      {"carriage return at the very end stays", "a\r", {"a\r"}},
      {"line longer than the buffer", longLine + "\nz\n", {longLine, "z"}},
      {"long last line without line end", longLine, {longLine}},
      {"crlf across a buffer boundary", straddling + "\r\nnext", {straddling, "next"}},
      {"newline exactly at the buffer end",
       std::string(Reader::kBufferSize - 1, 'w') + "\nq",
       {std::string(Reader::kBufferSize - 1, 'w'), "q"}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.text);
    EXPECT_THAT(allLines(reader), ElementsAreArray(c.want));
    // The end keeps being reported.
    auto again = ReadLine(reader);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value().has_value());

    // The same from a file read 7 bytes at a time into one reused line.
    testing::WriteFile(dir.Join("text"), c.text);
    auto file = Reader::Open(dir.Join("text"), 7);
    ASSERT_TRUE(file.ok());
    std::vector<std::string> lines;
    // Starts with old text to show that ReadLine replaces the line instead of appending to it.
    std::string line = "left over from an earlier line";
    for (;;) {
      auto more = ReadLine(*file.value(), line);
      ASSERT_TRUE(more.ok());
      if (!more.value()) break;
      lines.push_back(line);
    }
    EXPECT_THAT(lines, ElementsAreArray(c.want));
    // Reaching the end also clears the line, so the last one is not left to be taken twice.
    EXPECT_EQ(line, "");
  }
}

TEST(FileTest, ReaderOpensFiles) {
  testing::TempDir dir;
  const std::string longLine(10000, 'l');
  testing::WriteFile(dir.Join("lines"), "first\r\n" + longLine + "\nlast");

  auto reader = Reader::Open(dir.Join("lines"));
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  // The explicit std::string objects give the braced list one element type, without which it could
  // not be deduced.
  EXPECT_THAT(allLines(*reader.value()), ElementsAreArray({std::string("first"), longLine, std::string("last")}));

  auto missing = Reader::Open(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, HasSubstr(dir.Join("missing")));
}

TEST(FileTest, ReadLineReportsReadErrors) {
  testing::TempDir dir;
  // Opening a directory works; reading it fails.
  auto reader = Reader::Open(dir.path());
  ASSERT_TRUE(reader.ok());
  // The failure must come back as an error. Reported as the end of the text, it would make an
  // unreadable file look empty.
  auto line = ReadLine(*reader.value());
  ASSERT_FALSE(line.ok());
  EXPECT_THAT(line.error().message, HasSubstr("Is a directory"));
}

}  // namespace
}  // namespace agent::file
