// The follower on a temporary file, on a task of its own: every line from the
// start of the file, across rotation, re-creation and truncation.

#include "sys/file_follower.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_reader.h"
#include "support/subprocess.h"

namespace agent::sys {
namespace {

using agent::testing::TempDir;
using agent::testing::WaitUntil;

// The stream is closed on return, so the text has reached the file before the caller takes its
// next step.
void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// A follower running on its own task, with the lines it delivered so far.
class Following {
 public:
  explicit Following(std::string path)
      : follower_(std::move(path), [this](std::string_view line) {
          // The handler runs on the follower's task while the test reads the lines from its own,
          // so both sides take the lock.
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {
    // Started in the constructor body, when all members exist; the new task uses the follower, the
    // lock, the lines and the status at once.
    task_ = std::thread([this] { status_ = follower_.Run(); });
  }
  ~Following() {
    // Stop has to come before join, because Run keeps following until it is told to stop and join
    // would wait forever. Joining here also keeps the task from touching members that are being
    // destroyed.
    follower_.Stop();
    task_.join();
  }

  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so the caller can compare it while more lines arrive.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether `count` lines arrived within the bound.
  bool WaitFor(size_t count) {
    // Passes with more lines than asked for, so the tests compare the full list afterwards to
    // catch extra or split lines.
    return WaitUntil([&] { return Lines().size() >= count; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  FileFollower follower_;
  Status status_;
  std::thread task_;
};

TEST(FileFollower, DeliversExistingAndAppendedWholeLines) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  // At 200 KiB the line is longer than one 64 KiB read and has to be put together from at least
  // four of them.
  const std::string longLine(200 * 1024, 'x');
  agent::testing::WriteFile(path, "first\r\nsecond\n" + longLine + "\n");
  Following f(path);
  ASSERT_TRUE(f.WaitFor(3));
  // A line written in two parts is delivered once, whole.
  Append(path, "half");
  Append(path, " and rest\n");
  ASSERT_TRUE(f.WaitFor(4));
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"first", "second", longLine, "half and rest"}));
}

TEST(FileFollower, FollowsTheNameToItsNewFile) {
  struct Case {
    const char* name;
    void (*replace)(const std::string& path);
  };
  const Case cases[] = {
      {"renamed away and created anew", [](const std::string& path) { std::filesystem::rename(path, path + ".1"); }},
      {"deleted and created anew", [](const std::string& path) { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("messages");
    agent::testing::WriteFile(path, "old 1\n");
    Following f(path);
    // Waiting here makes sure the old file is open and read before its name is taken away;
    // otherwise the follower might never see "old 1".
    ASSERT_TRUE(f.WaitFor(1));
    // The last line of the old file has no line end: it still counts.
    Append(path, "old 2");
    c.replace(path);
    agent::testing::WriteFile(path, "new 1\n");
    // Three lines means that "old 2" was handed over without a line end when the follower moved
    // on, ahead of "new 1".
    ASSERT_TRUE(f.WaitFor(3));
    Append(path, "new 2\n");
    ASSERT_TRUE(f.WaitFor(4));
    EXPECT_EQ(f.Lines(), (std::vector<std::string>{"old 1", "old 2", "new 1", "new 2"}));
  }
}

TEST(FileFollower, ReadsATruncatedFileFromItsStart) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  agent::testing::WriteFile(path, "one long first line\n");
  Following f(path);
  ASSERT_TRUE(f.WaitFor(1));
  std::filesystem::resize_file(path, 0);
  // The file is now 6 bytes long, less than the 20 already read, so the truncation shows even if
  // the follower notices both changes together.
  Append(path, "again\n");
  ASSERT_TRUE(f.WaitFor(2));
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"one long first line", "again"}));
}

TEST(FileFollower, WaitsForAFileThatDoesNotExistYet) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  Following f(path);
  agent::testing::WriteFile(path, "late\n");
  ASSERT_TRUE(f.WaitFor(1));
  EXPECT_EQ(f.Lines(), std::vector<std::string>{"late"});
}

TEST(FileFollower, FailsWhenTheDirectoryCannotBeWatched) {
  TempDir dir;
  // The parent directory is missing, not just the file. A missing file alone is waited for, as the
  // test above shows.
  FileFollower follower(dir.Join("missing/messages"), [](std::string_view) {});
  Status status = follower.Run();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("No such file or directory"), std::string::npos) << status.error().message;
}

TEST(FileFollower, StopBeforeRunEndsRunAfterTheFirstRead) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  agent::testing::WriteFile(path, "a\nb\n");
  std::vector<std::string> lines;
  FileFollower follower(path, [&](std::string_view line) { lines.emplace_back(line); });
  // The stop request is kept until Run starts, and Run still delivers what the file holds before
  // returning. All of this happens on one thread, so the lines need no lock.
  follower.Stop();
  EXPECT_TRUE(follower.Run().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace agent::sys
