#include "funcs/cmd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/command.h"
#include "support/log_reader.h"
#include "support/pid_namespace.h"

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
  Result<std::string> out = getCmdOutBytes("echo early; sleep 600", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // Far below the command's own end, however busy the host.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(logs.Contains("[ERROR][sys][getCmdOutBytes] exec cmd:echo early; sleep 600 timeout, killed"));
  EXPECT_TRUE(logs.Contains("[WARN][plugins][CmdRunWithTimeout] timeout, process:"));
}

// getPid() looks for updaters host-wide, where tests running beside this one
// start updaters of their own: each case runs in a PID namespace of its own,
// with fake updaters (sleep under a path that ends like the updater's).
class GetPid : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "updater-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ + "/agent-update/bin");
    std::filesystem::create_symlink("/bin/sleep", dir_ + "/agent-update/bin/agent-update");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Found {
    std::string answer;                // "pid N" or "error MESSAGE"
    std::vector<std::string> started;  // the updaters' pids, as seen in the namespace
  };

  // What getPid() answers where the only updaters are `updaters` started
  // here; skips the test when no namespace can be made.
  Found LookUpAmong(int updaters) {
    const testing::IsolatedRun run = testing::RunInPrivatePidNamespace([&] {
      std::vector<std::unique_ptr<plugins::Command>> running;
      std::string pids;
      for (int i = 0; i < updaters; ++i) {
        running.push_back(std::make_unique<plugins::Command>(dir_ + "/agent-update/bin/agent-update",
                                                             std::vector<std::string>{"300"}));
        if (Status started = running.back()->Start(); !started.ok()) return "error start: " + started.error().message;
        pids += "\n" + std::to_string(running.back()->Pid());
      }
      Result<std::string> pid = getPid();
      return (pid.ok() ? "pid " + pid.value() : "error " + pid.error().message) + pids;
    });
    Found found;
    if (run.outcome == testing::IsolatedRun::Outcome::kUnavailable) {
      skipped_ = "getPid() counts the updaters of the whole host; it is tested in a PID namespace of its own, "
                 "which needs CAP_SYS_ADMIN: " +
                 run.text;
      return found;
    }
    EXPECT_EQ(run.outcome, testing::IsolatedRun::Outcome::kRan) << run.text;
    std::istringstream lines(run.text);
    std::getline(lines, found.answer);
    for (std::string line; std::getline(lines, line);) found.started.push_back(line);
    return found;
  }

  std::string dir_;
  std::string skipped_;
};

TEST_F(GetPid, NoUpdaterRunning) {
  const Found found = LookUpAmong(0);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(found.answer, "error process not exist");
}

TEST_F(GetPid, OneUpdaterGivesItsPid) {
  const Found found = LookUpAmong(1);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(found.started.size(), 1u) << found.answer;
  EXPECT_EQ(found.answer, "pid " + found.started[0]);
}

TEST_F(GetPid, TwoUpdatersAreAnError) {
  const Found found = LookUpAmong(2);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(found.started.size(), 2u) << found.answer;
  EXPECT_EQ(found.answer, "error multiple process");
}

}  // namespace
}  // namespace agent::funcs
