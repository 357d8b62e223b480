// The top reader on fixture outputs of top and grep, through a runner that
// answers from a table instead of running them, and descriptor counts from a
// table; the host's counter on a directory tree.

#include "sys/top.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "funcs/top.h"
#include "proto/orvane3.pb.h"
#include "support/log_reader.h"

namespace agent::sys {
namespace {

constexpr const char* kTopHead =
    "top - 13:30:01 up  2:50,  0 user,  load average: 6.95, 3.79, 3.02\n"
    "Tasks: 200 total,   1 running, 199 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s): 10.0 us,  2.0 sy,  0.0 ni, 88.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "MiB Mem :  15925.0 total,   1000.0 free,   5000.0 used,   9925.0 buff/cache\n"
    "\n"
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

std::string ProcessLine(const std::string& pid, const std::string& user, const std::string& cpu,
                        const std::string& command) {
  return "   " + pid + " " + user + "      20   0  123456  65432   1234 R  " + cpu + "   0.4   1:23.45 " + command +
         "\n";
}

// Answers each command from `outputs`; a command not in it fails.
struct TableRunner {
  std::map<std::string, ShellRun> outputs;
  std::vector<std::string> asked;

  ShellRunner Runner() {
    return [this](const std::string& text, std::chrono::milliseconds) {
      asked.push_back(text);
      auto it = outputs.find(text);
      if (it != outputs.end()) return it->second;
      ShellRun failed;
      failed.result.err = Error{"exit status 1"};
      return failed;
    };
  }
  void Set(const std::string& text, const std::string& out) { outputs[text].output = out; }
};

// Descriptor counts by process id; a process not in it has none readable (0).
struct FdTable {
  std::map<std::string, int64_t, std::less<>> counts;
  std::vector<std::string> asked;

  FdCounter Counter() {
    return [this](std::string_view pid) -> int64_t {
      asked.emplace_back(pid);
      auto it = counts.find(pid);
      return it == counts.end() ? 0 : it->second;
    };
  }
};

TEST(TopProcessLines, TakesFiveProcessLinesAfterTheHeader) {
  std::string out = kTopHead;
  out += ProcessLine("1", "root", "9.0", "top");      // top itself: skipped
  out += "   2 root 20 0 1 2 3 S 1.0 0.1 0:00.01\n";  // 11 words: skipped
  for (int pid = 3; pid <= 9; ++pid) out += ProcessLine(std::to_string(pid), "root", "1.0", "worker");
  std::vector<std::string> pids;
  for (const auto& words : TopProcessLines(out)) pids.emplace_back(words[0]);
  EXPECT_EQ(pids, (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  EXPECT_TRUE(TopProcessLines("no header at all\n" + ProcessLine("3", "root", "1.0", "x")).empty());
  EXPECT_TRUE(TopProcessLines("").empty());
}

TEST(Top, ReadsUsageDescriptorsAndFullNames) {
  TableRunner runner;
  runner.Set(kTopCmd, std::string(kTopHead) + ProcessLine("4242", "root", "99.9", "java") +
                          ProcessLine("4243", "alice", "12.5", "top") + ProcessLine("4244", "bob", "5.0", "kworker+") +
                          ProcessLine("4245", "carol", "4.0", "shortened+") +
                          ProcessLine("4246", "dave", "x.y", "bad-cpu") + ProcessLine("4247", "erin", "3.0", "no-fd") +
                          ProcessLine("4248", "frank", "2.0", "sixth") +
                          ProcessLine("4249", "gina", "1.0", "beyond-five"));
  FdTable fds;
  fds.counts = {{"4242", 5}, {"4244", 12}, {"4245", 7}, {"4246", 9}, {"4248", 3}};
  runner.Set("grep 'Name:' /proc/4244/status |awk '{print $2}'", "kworker/0:1-events\n");
  // 4245's status cannot be read: its shortened name stays.
  agent::testing::LogReader log;
  Result<std::vector<TopUsage>> top = Top(runner.Runner(), fds.Counter());
  ASSERT_TRUE(top.ok());
  std::vector<std::string> got;
  for (const TopUsage& u : top.value()) {
    got.push_back(std::to_string(u.Pid) + " " + u.Process + " " + u.User + " " + std::to_string(u.Cpu) + " " +
                  std::to_string(u.Mem) + " " + std::to_string(u.File));
  }
  // 4246 (a %CPU that is no number) is taken and dropped; 4247's descriptors
  // cannot be read (0, as ls|wc prints); with them five lines are taken, so
  // 4248 is not.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "4242 java root 99.900000 0.400000 5.000000",
                     "4244 kworker/0:1-events bob 5.000000 0.400000 12.000000",
                     "4245 shortened+ carol 4.000000 0.400000 7.000000",
                     "4247 no-fd erin 3.000000 0.400000 0.000000",
                 }));
  EXPECT_EQ(std::count(fds.asked.begin(), fds.asked.end(), "4248"), 0);
  EXPECT_TRUE(log.Contains("[sys][top] strconv.ParseFloat failed:"));
  EXPECT_TRUE(log.Contains("[sys][postProcessName] exec cmd:grep 'Name:' /proc/4245/status"));
}

// The same count as "ls -f /proc/PID/fd/|wc -l": every entry with "." and
// "..", and 0 where ls would print nothing.
TEST(ProcFdCounter, CountsLikeListingTheDirectory) {
  const std::string root = ::testing::TempDir() + "/top_fd_" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/proc/4242/fd");
  std::filesystem::create_directories(root + "/proc/4243/fd");
  std::filesystem::create_directories(root + "/proc/fd");
  for (const char* fd : {"0", "1", "2"}) std::ofstream(root + "/proc/4242/fd/" + fd);
  std::ofstream(root + "/proc/fd/0");
  const FdCounter count = ProcFdCounter(root + "/proc");
  struct Case {
    const char* pid;
    int64_t want;
  };
  const Case cases[] = {{"4242", 5}, {"4243", 2}, {"4244", 0}, {"", 0}, {"../4242", 0}, {"42x", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(count(c.pid), c.want) << "pid \"" << c.pid << "\"";
  }
  std::filesystem::remove_all(root);
}

TEST(PostProcessName, KeepsTheShortNameWhenTheFullOneIsNotAtHand) {
  struct Case {
    const char* name;
    std::optional<std::string> output;  // nothing: the command fails
    bool timedOut;
    std::string want;
  };
  const Case cases[] = {
      {"full name", "kworker/0:1-events\n", false, "kworker/0:1-events"},
      {"empty output", "\n", false, "kworker+"},
      {"failure", std::nullopt, false, "kworker+"},
      {"time-out with output", "kworker/0:1\n", true, "kworker/0:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableRunner runner;
    if (c.output) {
      runner.Set("grep 'Name:' /proc/7/status |awk '{print $2}'", *c.output);
      runner.outputs.begin()->second.result.timedOut = c.timedOut;
    }
    EXPECT_EQ(postProcessName(7, "kworker+", runner.Runner()), c.want);
  }
}

TEST(TopCollector, ThreeTaggedValuesPerProcessOrNoList) {
  TableRunner runner;
  runner.Set(kTopCmd, std::string(kTopHead) + ProcessLine("4242", "root", "99.96", "java"));
  FdTable fds;
  fds.counts = {{"4242", 5}};
  funcs::CollectResult values = funcs::Top(runner.Runner(), fds.Counter());
  ASSERT_TRUE(values.has_value());
  std::vector<std::string> got;
  for (const MetricValuePtr& v : *values)
    got.push_back(v->metric() + " " + v->tags() + " " + std::to_string(v->value()));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "sys.host.topprocess.cpu.usage pid=4242,process=java,user=root 100.000000",
                     "sys.host.topprocess.memory.usage pid=4242,process=java,user=root 0.400000",
                     "sys.host.topprocess.open.file pid=4242,process=java,user=root 5.000000",
                 }));

  agent::testing::LogReader log;
  TableRunner failing;
  EXPECT_EQ(funcs::Top(failing.Runner(), fds.Counter()), std::nullopt);
  EXPECT_TRUE(log.Contains("[funcs][Top] get top5 info failed:"));
  TableRunner headerOnly;
  headerOnly.Set(kTopCmd, kTopHead);
  EXPECT_EQ(funcs::Top(headerOnly.Runner(), fds.Counter()), std::nullopt);
}

}  // namespace
}  // namespace agent::sys
