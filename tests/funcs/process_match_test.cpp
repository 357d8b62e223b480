#include "funcs/process_match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::LogReader;

std::vector<sys::Process> allOf(const sys::HostPaths& paths) {
  std::vector<sys::Process> procs;
  for (int32_t pid : sys::Pids(paths).value()) procs.emplace_back(paths, pid);
  return procs;
}

std::vector<int32_t> pidsOf(const std::vector<sys::Process>& procs) {
  std::vector<int32_t> pids;
  for (const sys::Process& p : procs) pids.push_back(p.Pid());
  return pids;
}

// The fixture's command lines: 1 "/sbin/init splash", 100 "/usr/sbin/nginx -g
// daemon off;", 110 "/usr/sbin/nginx-debug", 120 "java -jar x.jar", 130 "sh -c
// sleep 5", 140 the one element "/usr/sbin/nginx -c /etc/nginx.conf"; 2, 3, 4
// and 150 have none.
TEST(GetInfoByProcName, MatchesByCommandNameOrWithinTheArguments) {
  struct Case {
    MonitorProcess record;
    std::vector<int32_t> want;
  } cases[] = {
      {{"nginx", 1}, {100, 140}},                      // not nginx-debug; 140 split at its blanks
      {{"nginx-debug", 1}, {110}}, {{"ngin", 1}, {}},  // a command name matches whole
      {{"java", 1}, {120}},        {{"init", 1}, {1}},
      {{".jar", 2}, {120}},        {{"-jar x.jar", 2}, {120}},  // arguments joined with single blanks
      {{"daemon off;", 2}, {100}}, {{"nginx.conf", 2}, {140}},
      {{"nginx", 2}, {140}},                               // the first element is no argument
      {{"sleep", 2}, {130}},       {{"kthreadd", 1}, {}},  // no command line: a kernel thread
      {{"nginx", 3}, {}},                                  // unknown type
      {{"nginx", 0}, {}},
  };
  const std::vector<sys::Process> procs = allOf(FixtureHost("proc-processes"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.ProcessName + " type " + std::to_string(c.record.ProcessType));
    Result<std::vector<sys::Process>> got = getInfoByProcName(c.record, procs);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(pidsOf(got.value()), c.want);
  }
}

TEST(GetInfoByProcName, AnEndedProcessIsSkippedAnyOtherErrorFails) {
  const sys::HostPaths paths = FixtureHost("proc-processes");
  std::vector<sys::Process> procs = {sys::Process(paths, 999), sys::Process(paths, 100)};
  LogReader logs;
  Result<std::vector<sys::Process>> got = getInfoByProcName({"nginx", 1}, procs);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(pidsOf(got.value()), (std::vector<int32_t>{100}));
  EXPECT_TRUE(logs.Contains("[funcs][getInfoByProcName] failed: open ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("/999/cmdline: no such file or directory")) << logs.Text();

  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("proc-match-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "5/cmdline");  // unreadable: a directory
  const sys::HostPaths bad{root.string(), "/sys", "/"};
  EXPECT_FALSE(getInfoByProcName({"nginx", 1}, {sys::Process(bad, 5), sys::Process(paths, 100)}).ok());
  std::filesystem::remove_all(root);
}

TEST(CommandBase, LastPathElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/sbin/nginx", "nginx"},
      {"nginx", "nginx"},
      {"/usr/sbin/nginx/", "nginx"},
      {"bin//", "bin"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"./x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandBase(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace agent::funcs
