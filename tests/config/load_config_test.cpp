/*
 * Drives LoadConfig against fixture files and files written on the spot, and checks both what
 * lands in the Source and what is printed. A load that fails ends the process with status 1, so
 * those cases run as death tests that match the text on stderr. The loads that succeed run in the
 * test process, with stderr captured where the message matters, and are read back through the
 * Source that was passed in. The last test loads twice through one Source, taking the second path
 * from the first load.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::config {
namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

class LoadConfigTest : public ::testing::Test {
 protected:
  // gtest puts its flags back after each test, so the style has to be chosen here for each one and
  // not once for the suite. The child process runs the test body from its start, fixture included.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  agent::testing::TempDir dir_;
  Source source_;
};

TEST_F(LoadConfigTest, EmptyPathEndsTheProcess) {
  EXPECT_EXIT(LoadConfig(source_, "", true), ExitedWithCode(1),
              HasSubstr("[ERROR][config][LoadConfig] use -c to specify configuration file\n"));
}

// Death tests run again in a fresh child process, so the paths they use must
// not depend on anything created by the parent: fixtures, or a matcher that
// leaves the temporary part out.
TEST_F(LoadConfigTest, MissingFileEndsTheProcess) {
  std::string path = agent::testing::FixturePath("config/missing.json");
  EXPECT_EXIT(LoadConfig(source_, path, true), ExitedWithCode(1),
              HasSubstr("[ERROR][config][LoadConfig] config file: " + path +
                        " is not existent. maybe you need `mv cfg.example.json cfg.json`\n"));
  // A path below a regular file cannot be examined either.
  std::string below = agent::testing::FixturePath("config/full.json/cfg.json");
  // The last argument is false here, and the error is still printed: it silences the success line
  // only.
  EXPECT_EXIT(LoadConfig(source_, below, false), ExitedWithCode(1),
              HasSubstr("config file: " + below + " is not existent"));
}

TEST_F(LoadConfigTest, UnreadableFileEndsTheProcess) {
  std::string dir = agent::testing::FixturePath("config");
  // A directory passes the existence check and can be opened for reading; it is the read that
  // fails. The message therefore names the read step, unlike the locked file below.
  EXPECT_EXIT(
      LoadConfig(source_, dir, true), ExitedWithCode(1),
      HasSubstr("[ERROR][config][LoadConfig] read config file: " + dir + " fail: read " + dir + ": Is a directory\n"));
  // Root may read a file whatever its mode, so for root the chmod below would not produce the
  // failure.
  if (::geteuid() != 0) {
    std::string path = dir_.Join("locked.json");
    agent::testing::WriteFile(path, "{}");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EXIT(LoadConfig(source_, path, true), ExitedWithCode(1),
                AllOf(HasSubstr("[ERROR][config][LoadConfig] read config file: /"),
                      HasSubstr("/locked.json: Permission denied\n")));
  }
}

TEST_F(LoadConfigTest, InvalidContentEndsTheProcess) {
  struct Case {
    const char* file;
    std::string wantAfterFail;
  };
  // Each text is only the start of what follows "fail: ", so the parser's own wording after it
  // stays open. In memory-range.json the value 4294967296 is 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"empty.json", "parse error at line 1, column 1: syntax error"},
      {"not-json.json", "parse error at line 1, column 1: syntax error"},
      {"logsize-text.json", R"("log"."logsize": want a 64-bit integer, have a text)"},
      {"interval-fraction.json", R"("transfer"."interval": want a 64-bit integer, have a fraction (1.5))"},
      {"ifaceprefix-text.json", R"("collector"."ifaceprefix": want a list of texts, have a text)"},
      {"memory-range.json", R"("limit"."memory": 4294967296 is out of range for a 32-bit integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = agent::testing::FixturePath(std::string("config/bad/") + c.file);
    EXPECT_EXIT(LoadConfig(source_, path, true), ExitedWithCode(1),
                HasSubstr("[ERROR][config][LoadConfig] parse config file: " + path + " fail: " + c.wantAfterFail));
  }
}

TEST_F(LoadConfigTest, LoadsTheFileAndRemembersItsPath) {
  std::string path = agent::testing::FixturePath("config/full.json");
  ::testing::internal::CaptureStderr();
  LoadConfig(source_, path, true);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(err, HasSubstr("[INFO][config][LoadConfig] read config file: " + path + " success\n"));
  EXPECT_EQ(source_.Get()->ip, "10.1.2.3");
  EXPECT_EQ(source_.Get()->Transfer().interval, 30);
  EXPECT_EQ(source_.ConfigFile(), path);
}

TEST_F(LoadConfigTest, FlagFalseLoadsSilently) {
  std::string path = dir_.Join("cfg.json");
  agent::testing::WriteFile(path, R"({"zk": "z:1"})");
  ::testing::internal::CaptureStderr();
  LoadConfig(source_, path, false);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("read config file")));
  EXPECT_EQ(source_.Get()->zk, "z:1");
  EXPECT_EQ(source_.ConfigFile(), path);
}

TEST_F(LoadConfigTest, ReloadReplacesTheRecordAndDropsRunTimeValues) {
  std::string path = dir_.Join("cfg.json");
  agent::testing::WriteFile(path, R"({"ip": "", "transfer": {"ns": "/ns/a"}})");
  LoadConfig(source_, path, false);
  // The lambda follows c.transfer without a test, which holds only because the file loaded above
  // has a "transfer" section.
  source_.Update([](GlobalConfig& c) {
    c.ip = "10.0.0.9";  // detected at start-up
    c.transfer->ns = "/ns/debug";
  });

  LoadConfig(source_, source_.ConfigFile(), false);
  EXPECT_EQ(source_.Get()->ip, "");
  EXPECT_EQ(source_.Get()->Transfer().ns, "/ns/a");
}

}  // namespace
}  // namespace agent::config
