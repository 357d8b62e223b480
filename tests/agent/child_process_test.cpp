// The harness that runs the agent binary and its servers for the binary
// tests: what it starts does not outlive the test program.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/log_reader.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

// Whether `pid` is gone or only waits to be reaped by whoever inherited it.
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto afterName = stat.rfind(") ");
  return afterName != std::string::npos && stat.compare(afterName + 2, 1, "Z") == 0;
}

// A test program that ends without running its destructors, as one does at a
// sanitizer's report: the child it started ends with it.
TEST(ChildProcess, EndsWithATestProgramThatDiesWithoutItsDestructors) {
  TempDir dir;
  const std::string pidFile = dir.Join("child.pid");
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Never destroyed: the program ends with _exit below.
    new ChildProcess({"/bin/sh", "-c", "echo $$ > " + pidFile + ".part && mv " + pidFile + ".part " + pidFile +
                                           " && exec sleep 600"},
                     dir.path());
    const bool started = WaitUntil([&] { return !ReadFile(pidFile).empty(); }, std::chrono::seconds(60));
    _exit(started ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child never started";
  const pid_t child = std::stoi(ReadFile(pidFile));

  const bool ended = WaitUntil([&] { return Ended(child); }, std::chrono::seconds(60));
  EXPECT_TRUE(ended) << "the child outlived the program that started it";
  if (!ended) kill(child, SIGKILL);
}

}  // namespace
}  // namespace agent::testing
