/*
 * Runs real shell commands to test how a program is started, timed, killed and reaped. A Command
 * starts its program in a process group of its own and collects the output; CmdRunWithTimeout then
 * waits for it, and at the time-out kills the whole group. The result keeps the time-out apart
 * from the error, so tests check both. Helpers that look up group members and threads show that
 * nothing is left behind.
 */
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "plugins/command.h"
#include "plugins/process_probe.h"
#include "support/log_reader.h"

namespace agent::plugins {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::LiveGroupMembers;
using testing::LogReader;
using testing::ThreadIds;
using testing::ThreadsSince;

struct ExitCase {
  const char* script;
  const char* output;
  const char* error;  // nullptr: success
};

TEST(CmdRunWithTimeout, ReturnsExitStatusAndOutput) {
  const ExitCase cases[] = {
      {"echo hello", "hello\n", nullptr},
      {"printf 'a b'; exit 0", "a b", nullptr},
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"echo to-stderr >&2", "", nullptr},
      {"kill -9 $$", "", "signal: killed"},
      {"read line; echo \"got:$line\"", "got:\n", nullptr},  // standard input is empty
      // A pipeline fails when any stage fails, not only when its last does.
      {"no-such-program-in-path -tan | awk '{print}'", "", "exit status 127"},
      {"echo a | no-such-program-in-path | cat", "", "exit status 127"},
      {"echo a; false | cat", "a\n", "exit status 1"},
      {"echo a | cat | wc -l", "1\n", nullptr},
      // "yes" ends by SIGPIPE once "head" has its line: no failure.
      {"yes | head -n 1", "y\n", nullptr},
      {"yes | head -n 1 | exit 5", "", "exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto cmd = Command::Shell(c.script);
    ASSERT_TRUE(cmd->Start().ok());
    RunResult run = CmdRunWithTimeout(*cmd, milliseconds(5000), 1);
    EXPECT_FALSE(run.timedOut);
    if (c.error == nullptr) {
      EXPECT_TRUE(run.err.ok()) << run.err.error().message;
    } else {
      ASSERT_FALSE(run.err.ok());
      EXPECT_EQ(run.err.error().message, c.error);
    }
    EXPECT_EQ(cmd->Output(), c.output);
    // The program was reaped by the runner: it is no longer our child.
    EXPECT_EQ(::waitpid(cmd->Pid(), nullptr, WNOHANG), -1);
    // Besides the -1, ECHILD shows the cause: there is no such child left to wait for.
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(CmdRunWithTimeout, CapturesOutputLargerThanThePipe) {
  // A million bytes do not fit in a pipe, 65536 bytes by default on Linux, so the output must be
  // drained while the program runs, or it would block in write and end in the time-out.
  auto cmd = Command::Shell("head -c 1000000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(cmd->Start().ok());
  RunResult run = CmdRunWithTimeout(*cmd, milliseconds(5000), 2);
  ASSERT_TRUE(run.err.ok()) << run.err.error().message;
  EXPECT_EQ(cmd->Output(), std::string(1000000, 'a'));
}

TEST(CmdRunWithTimeout, CommandThatCannotStartFailsAtOnce) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"/nonexistent/dir/prog", "fork/exec /nonexistent/dir/prog: No such file or directory"},
      {"no-such-program-in-path", "exec: \"no-such-program-in-path\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd(c.name, {"arg"});
    Status started = cmd.Start();
    ASSERT_FALSE(started.ok());
    auto begin = std::chrono::steady_clock::now();
    // The command keeps the error of its failed start, and the runner returns that same error
    // instead of waiting.
    RunResult run = CmdRunWithTimeout(cmd, std::chrono::seconds(120), 3);
    // Not held until the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_FALSE(run.timedOut);
    ASSERT_FALSE(run.err.ok());
    EXPECT_EQ(run.err.error().message, c.error);
    EXPECT_EQ(started.error().message, c.error);
    EXPECT_EQ(cmd.Pid(), 0);
  }
}

TEST(CmdRunWithTimeout, CommandNeverStartedIsAnError) {
  Command cmd("true", {});
  // Running without Start must give an error at once rather than wait for a program that does not
  // exist.
  RunResult run = CmdRunWithTimeout(cmd, milliseconds(100), 4);
  ASSERT_FALSE(run.err.ok());
  EXPECT_EQ(run.err.error().message, "exec: not started");
  EXPECT_FALSE(run.timedOut);
}

// A pipeline of two sleepers under the shell: the kill must reach every one of
// them, not only the shell.
TEST(CmdRunWithTimeout, HangingPipelineIsKilledWithItsGroup) {
  LogReader logs;
  // Taken before the start, so that threads the runner adds can be told from those already there.
  const std::set<pid_t> threadsBefore = ThreadIds();
  auto cmd = Command::Shell("echo started; sleep 600 | sleep 600");
  ASSERT_TRUE(cmd->Start().ok());
  pid_t group = cmd->Pid();
  // Waits for the shell and both sleepers to exist, so the kill meets the full group and not a
  // shell still starting it.
  ASSERT_TRUE(Eventually([&] { return LiveGroupMembers(group).size() >= 3; }));

  auto begin = std::chrono::steady_clock::now();
  RunResult run = CmdRunWithTimeout(*cmd, milliseconds(300), 42);
  auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_TRUE(run.timedOut);
  // A time-out is not reported as an error: a caller that looks at err alone would take this run
  // for a success.
  EXPECT_TRUE(run.err.ok()) << run.err.error().message;
  EXPECT_GE(took, milliseconds(300));
  // Far below the pipeline's own end, however busy the host.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(cmd->Output(), "started\n");
  // The sleepers are not children of this process and may take a moment to go after the kill, so
  // this is polled.
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(group).empty(); }));
  EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1) << "the shell was not reaped";
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threadsBefore).empty(); })) << "the waiter task did not end";
  EXPECT_TRUE(
      logs.Contains("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + cmd->Path() + " will be killed,jobid:42"));
}

// The shell ends at once, but a process it left in the background keeps the
// output open: only the group kill ends the wait.
TEST(CmdRunWithTimeout, BackgroundChildHoldingOutputIsKilled) {
  LogReader logs;
  auto cmd = Command::Shell("sleep 30 & echo spawned");
  ASSERT_TRUE(cmd->Start().ok());
  pid_t group = cmd->Pid();
  RunResult run = CmdRunWithTimeout(*cmd, milliseconds(300), 5);
  EXPECT_TRUE(run.timedOut);
  EXPECT_TRUE(run.err.ok());
  EXPECT_EQ(cmd->Output(), "spawned\n");
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(group).empty(); }));
  EXPECT_TRUE(
      logs.Contains("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + cmd->Path() + " will be killed,jobid:5"));
}

TEST(Command, StartedButNeverWaitedIsKilledAndReapedOnDestruction) {
  pid_t group = 0;
  {
    auto cmd = Command::Shell("sleep 30 | sleep 30");
    ASSERT_TRUE(cmd->Start().ok());
    // Kept because the Command is gone when the checks below need the id.
    group = cmd->Pid();
    ASSERT_TRUE(Eventually([&] { return LiveGroupMembers(group).size() >= 2; }));
  }
  // Not polled: the destructor must have reaped the shell before it returned.
  EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1);
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(group).empty(); }));
}

TEST(Command, RunsInItsOwnProcessGroup) {
  // The shell expands $$ to its own process id, so ps prints the group the shell belongs to.
  auto cmd = Command::Shell("ps -o pgid= -p $$");
  ASSERT_TRUE(cmd->Start().ok());
  RunResult run = CmdRunWithTimeout(*cmd, milliseconds(5000), 6);
  ASSERT_TRUE(run.err.ok());
  EXPECT_EQ(std::stoi(cmd->Output()), cmd->Pid());
  // Killing a group that the test shared would kill the test too.
  EXPECT_NE(cmd->Pid(), ::getpgrp());
}

TEST(NewJobId, StaysWithinRange) {
  for (int i = 0; i < 1000; ++i) {
    int id = NewJobId();
    ASSERT_GE(id, 0);
    ASSERT_LE(id, 999);
  }
}

}  // namespace
}  // namespace agent::plugins
