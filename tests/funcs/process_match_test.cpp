#include "funcs/process_match.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::LogReader;

sys::ProcessSnapshot readOf(const sys::HostPaths& paths) { return sys::ReadProcessSnapshot(paths, SystemClock()).value(); }

std::vector<int32_t> pidsOf(const std::vector<const sys::ProcessRow*>& rows) {
  std::vector<int32_t> pids;
  for (const sys::ProcessRow* row : rows) pids.push_back(row->Pid);
  return pids;
}

// The fixture's command lines: 1 "/sbin/init splash", 100 "/usr/sbin/nginx -g
// daemon off;", 110 "/usr/sbin/nginx-debug", 120 "java -jar x.jar", 130 "sh -c
// sleep 5", 140 the one element "/usr/sbin/nginx -c /etc/nginx.conf"; 2, 3, 4
// and 150 have none.
struct MatchCase {
  MonitorProcess record;
  std::vector<int32_t> want;
};
const std::vector<MatchCase>& matchCases() {
  static const std::vector<MatchCase> cases = {
      {{"nginx", 1}, {100, 140}},                      // not nginx-debug; 140 split at its blanks
      {{"nginx-debug", 1}, {110}}, {{"ngin", 1}, {}},  // a command name matches whole
      {{"java", 1}, {120}},        {{"init", 1}, {1}},
      {{".jar", 2}, {120}},        {{"-jar x.jar", 2}, {120}},  // arguments joined with single blanks
      {{"daemon off;", 2}, {100}}, {{"nginx.conf", 2}, {140}},
      {{"nginx", 2}, {140}},                               // the first element is no argument
      {{"sleep", 2}, {130}},       {{"kthreadd", 1}, {}},  // no command line: a kernel thread
      {{"nginx", 3}, {}},                                  // unknown type
      {{"nginx", 0}, {}},
      {{"a.c", 2}, {}},                                    // a name is a literal text, "." no wildcard
      {{"", 2}, {1, 100, 120, 130, 140}},                  // "" is within every argument text
  };
  return cases;
}

TEST(GetInfoByProcName, MatchesByCommandNameOrWithinTheArguments) {
  const sys::ProcessSnapshot snapshot = readOf(FixtureHost("proc-processes"));
  for (const MatchCase& c : matchCases()) {
    SCOPED_TRACE(c.record.ProcessName + " type " + std::to_string(c.record.ProcessType));
    auto got = getInfoByProcName({c.record}, snapshot);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got.value().size(), 1u);
    EXPECT_EQ(pidsOf(got.value()[0]), c.want);
  }
}

// One pass for all records gives each record what it gets alone, the same
// name twice included.
TEST(GetInfoByProcName, AllRecordsInOnePassAsEachAlone) {
  const sys::ProcessSnapshot snapshot = readOf(FixtureHost("proc-processes"));
  std::vector<MonitorProcess> all;
  for (const MatchCase& c : matchCases()) all.push_back(c.record);
  all.push_back({"nginx", 1});
  all.push_back({".jar", 2});
  auto got = getInfoByProcName(all, snapshot);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got.value().size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].ProcessName + " type " + std::to_string(all[i].ProcessType));
    EXPECT_EQ(pidsOf(got.value()[i]), pidsOf(getInfoByProcName({all[i]}, snapshot).value()[0]));
  }
}

TEST(GetInfoByProcName, AnEndedProcessIsSkippedAnyOtherErrorFails) {
  sys::ProcessSnapshot snapshot = readOf(FixtureHost("proc-processes"));
  sys::ProcessRow ended;
  ended.Pid = 99;
  ended.Cmdline = Error{"open /proc/99/cmdline: no such file or directory"};
  snapshot.Rows.insert(snapshot.Rows.begin() + 4, ended);
  {
    LogReader logs;
    auto got = getInfoByProcName({{"nginx", 1}}, snapshot);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(pidsOf(got.value()[0]), (std::vector<int32_t>{100, 140}));
    EXPECT_TRUE(logs.Contains("[funcs][getInfoByProcName] failed: open /proc/99/cmdline: no such file or directory"))
        << logs.Text();
  }
  snapshot.Rows[4].Cmdline = Error{"read /proc/99/cmdline: Is a directory"};
  auto got = getInfoByProcName({{"nginx", 1}, {".jar", 2}}, snapshot);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "read /proc/99/cmdline: Is a directory");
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
