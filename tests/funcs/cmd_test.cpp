/*
 * Runs real shell commands and checks the three ways a run can end: with its output, with a
 * failing exit status, or at the time limit. The caller gets one fixed message per kind of
 * failure, while the command and the cause go to the log, so the failure tests look at both.
 */
#include "funcs/cmd.h"

#include <gtest/gtest.h>

#include <string>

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
  // In the pipeline awk itself succeeds, so the missing command's 127 shows only if a failure of
  // an earlier stage counts.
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
  // The first word is printed at once, so output already exists when the limit strikes, and the
  // result must still be an error.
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

}  // namespace
}  // namespace agent::funcs
