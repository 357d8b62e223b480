/*
 * Checks how the updater's pid is found in a process table and returned as text. The first test
 * builds snapshots by hand to cover the matching rules; the second writes a small /proc tree and
 * goes through FreshTable, so that parsing and matching are checked together.
 */
#include "funcs/process_updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/fresh_table.h"

namespace agent::funcs {
namespace {

// Takes a Result, so that a case can pass either the arguments or an Error for a command line that
// could not be read.
sys::ProcessRow row(int32_t pid, Result<std::vector<std::string>> cmdline) {
  sys::ProcessRow r;
  r.Pid = pid;
  r.Cmdline = std::move(cmdline);
  return r;
}

// The updater is the one process whose joined command line contains the
// updater's path, wherever it is installed; kernel threads and processes
// whose command line could not be read are not it.
TEST(GetPid, TheOneProcessRunningTheUpdater) {
  const std::vector<std::string> updater = {"/opt/agent-update/bin/agent-update", "-c", "cfg.json"};
  // Two matches are an error, not a choice of the first. An unreadable row is skipped and does not
  // end the search, so pid 10 is still found after pid 9.
  struct Case {
    const char* name;
    std::vector<sys::ProcessRow> rows;
    std::string want;  // "pid N" or "error MESSAGE"
  } cases[] = {
      {"none", {row(1, std::vector<std::string>{"/sbin/init"}), row(2, std::vector<std::string>{})},
       "error process not exist"},
      {"one", {row(1, std::vector<std::string>{"/sbin/init"}), row(77, updater)}, "pid 77"},
      {"two", {row(77, updater), row(78, updater)}, "error multiple process"},
      {"the path in the arguments", {row(9, std::vector<std::string>{"sh", "-c", "exec /usr/agent-update/bin/agent-update"})},
       "pid 9"},
      {"joined with a blank that breaks it", {row(9, std::vector<std::string>{"x/agent-update/bin/agent", "-update"})},
       "error process not exist"},
      {"another program", {row(9, std::vector<std::string>{"/opt/agent-update/bin/agent"})}, "error process not exist"},
      {"unreadable command line", {row(9, Error{"gone"}), row(10, updater)}, "pid 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::ProcessSnapshot snapshot;
    snapshot.Rows = c.rows;
    Result<std::string> pid = getPid(snapshot);
    // Folds both outcomes into one string, so that a single comparison checks success or failure
    // and the exact pid or message.
    EXPECT_EQ(pid.ok() ? "pid " + pid.value() : "error " + pid.error().message, c.want);
  }
}

TEST(GetPid, OnTheTableOfAHost) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("updater-tree-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "31");
  std::ofstream(root / "31/stat") << "31 (agent-update) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 0 0\n";
  // 34 characters and the closing NUL, which the explicit length of 35 keeps.
  std::ofstream(root / "31/cmdline") << std::string("/opt/agent-update/bin/agent-update\0", 35);
  Result<std::string> pid = getPid(*testing::FreshTable(sys::HostPaths{root.string(), "/sys", "/"}));
  // Removed before the first ASSERT, which would leave the test on failure and the tree on disk.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_EQ(pid.value(), "31");
  EXPECT_FALSE(getPid(*testing::FreshTable(sys::HostPaths{"/no/such/proc", "/sys", "/"})).ok());
}

}  // namespace
}  // namespace agent::funcs
