#include "funcs/cmd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/command.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::LogReader;

TEST(GetCmdOutBytes, ReturnsTheOutput) {
  Result<std::string> out = getCmdOutBytes("echo one; echo two");
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out.value(), "one\ntwo\n");
}

TEST(GetCmdOutBytes, FailedCommandIsAnErrorWithItsLogLine) {
  const struct {
    const char* cmd;
    const char* error;
  } cases[] = {
      {"echo partial; exit 4", "exit status 4"},
      // The first stage of a pipeline is missing; awk alone would print "0".
      {"no-such-du -b /tmp | awk '{print int($1/1024/1024)}'", "exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    LogReader logs;
    Result<std::string> out = getCmdOutBytes(c.cmd);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "[sys][getCmdOutBytes] exec cmd failed, error.");
    EXPECT_TRUE(
        logs.Contains(std::string("[ERROR][sys][getCmdOutBytes] exec cmd:") + c.cmd + " failed, error:" + c.error))
        << logs.Text();
  }
}

TEST(GetCmdOutBytes, TimeOutFailsEvenThoughTheKillSucceeded) {
  LogReader logs;
  auto begin = std::chrono::steady_clock::now();
  Result<std::string> out = getCmdOutBytes("echo early; sleep 30", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(logs.Contains("[ERROR][sys][getCmdOutBytes] exec cmd:echo early; sleep 30 timeout, killed"));
  EXPECT_TRUE(logs.Contains("[WARN][plugins][CmdRunWithTimeout] timeout, process:"));
}

// Fake updaters: a copy of sleep under a path that ends like the updater's.
class GetPid : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "updater-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ + "/agent-update/bin");
    std::filesystem::create_symlink("/bin/sleep", dir_ + "/agent-update/bin/agent-update");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<plugins::Command> startUpdater() {
    auto cmd =
        std::make_unique<plugins::Command>(dir_ + "/agent-update/bin/agent-update", std::vector<std::string>{"30"});
    EXPECT_TRUE(cmd->Start().ok());
    return cmd;
  }

  std::string dir_;
};

TEST_F(GetPid, NoUpdaterRunning) {
  Result<std::string> pid = getPid();
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message, "process not exist");
}

TEST_F(GetPid, OneUpdaterGivesItsPid) {
  auto updater = startUpdater();
  Result<std::string> pid = getPid();
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_EQ(pid.value(), std::to_string(updater->Pid()));
}

TEST_F(GetPid, TwoUpdatersAreAnError) {
  auto first = startUpdater();
  auto second = startUpdater();
  Result<std::string> pid = getPid();
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message, "multiple process");
}

}  // namespace
}  // namespace agent::funcs
