// Faults against the real agent binary, a real ZooKeeper and transfer-sink,
// each with an exact account of what was produced and what arrived: a SIGKILL
// that leaves a torn spill line, a transfer server stalling past the call
// time-out, one of two transfer servers dying, the spill directory on a full
// filesystem, the log directory deleted and made read-only, ZooKeeper
// stopped and started again, and a ZooKeeper session expired.
//
// A value is told apart by metric, tags, timestamp and value (ValueKey; every
// run here has one endpoint). A run is judged once it has stopped, on the
// account its stop writes (run_account.h): whatever was in flight when the
// test stopped it is then spilled or counted, so the verdict does not depend
// on when the test looked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "run_account.h"
#include "sink_scene.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kMemCycleLine[] = "values queued, func names: funcs.MemMetrics";
// A failed flush attempt (the attempt index follows).
constexpr char kAttemptFailed[] = "[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ";

// One counter of the agent's "/api/metrics", or -1 when it cannot be read.
int64_t selfCounter(int port, const std::string& name) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto answer = client.Get("/api/metrics");
  if (!answer || answer->status != 200) {
    return -1;
  }
  const std::string needle = "\n" + name + " ";
  const auto at = ("\n" + answer->body).find(needle);
  if (at == std::string::npos) {
    return -1;
  }
  return std::stoll(answer->body.substr(at + needle.size() - 1));
}

// How many values arrived more than once.
size_t duplicates(const std::vector<SinkRecord*>& records) {
  size_t total = 0;
  for (SinkRecord* record : records) {
    for (const auto& call : record->Updates("ok")) {
      total += call.size();
    }
  }
  return total - ArrivedValues(records).size();
}

// The lines of a spill file, the last one without its line feed if torn.
std::vector<std::string> spillLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A mount made by the test, undone when the test ends.
class Mount {
 public:
  explicit Mount(std::string target) : target_(std::move(target)) {}
  ~Mount() {
    if (mounted_) {
      ::umount2(target_.c_str(), MNT_DETACH);
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool Tmpfs(const std::string& size) {
    return mounted_ = ::mount("tmpfs", target_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  // The directory onto itself, read-only.
  bool ReadOnlyBind() {
    mounted_ = ::mount(target_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_ && ::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string target_;
  bool mounted_ = false;
};

// Makes the directory `dir` read-only: root writes through mode bits, so for
// root it becomes a read-only mount.
bool makeReadOnly(Mount& mount, const std::string& dir) {
  if (::geteuid() == 0) {
    return mount.ReadOnlyBind();
  }
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  return true;
}

// Fills the filesystem of `dir` to the last byte with a file named "filler";
// true when the filesystem ended up full.
bool fillUp(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const std::string block(4096, 'x');
  ssize_t n = 0;
  do {
    n = ::write(fd, block.data(), block.size());
  } while (n > 0);
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

// What the agent holds of the system, each figure the least of a few looks:
// a thread or descriptor that lives only for a moment (a watch task handing
// over to the next, a connection being replaced) is not there at every look,
// a leaked one is.
struct Footprint {
  size_t fds = 0;
  size_t threads = 0;
};

Footprint footprint(pid_t pid) {
  constexpr int kLooks = 5;
  const std::string proc = "/proc/" + std::to_string(pid);
  Footprint least{SIZE_MAX, SIZE_MAX};
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    least.fds = std::min(least.fds, dirEntries(proc + "/fd").size());
    least.threads = std::min(least.threads, dirEntries(proc + "/task").size());
  }
  return least;
}

// The last transaction the ZooKeeper server at `hostPort` applied, or -1.
int64_t zkLastZxid(const std::string& hostPort) {
  const std::string answer = ZkFourLetterWord(hostPort, "srvr", std::chrono::seconds(2));
  const std::string label = "Zxid: 0x";
  const auto at = answer.find(label);
  return at == std::string::npos ? -1 : std::stoll(answer.substr(at + label.size()), nullptr, 16);
}

// The ids of the sessions that the server at `hostPort` holds with the
// agent's session time-out of 3 seconds (the test's own clients ask for
// others).
std::set<std::string> agentSessions(const std::string& hostPort) {
  std::set<std::string> ids;
  std::istringstream in(ZkFourLetterWord(hostPort, "cons", std::chrono::seconds(2)));
  for (std::string line; std::getline(in, line);) {
    const auto sid = line.find("sid=");
    if (sid != std::string::npos && line.find(",to=3000,") != std::string::npos) {
      ids.insert(line.substr(sid + 4, line.find(',', sid) - sid - 4));
    }
  }
  return ids;
}

// The agent's log line for the event that ended its children watch on `path`.
std::string watchEvent(const std::string& type, const std::string& state, const std::string& path,
                       const std::string& err) {
  return "cat watcher {Type:" + type + " State:" + state + " Path:" + path + " Err:" + err + "}";
}
std::string watchExpired(const std::string& path) {
  return watchEvent("EventNotWatching", "StateExpired", path, "session expired");
}
std::string childrenChanged(const std::string& path) {
  return watchEvent("EventNodeChildrenChanged", "StateHasSession", path, "");
}

// One ZooKeeper node pair and a working directory per test.
struct Scene : SinkScene {
  Scene() : SinkScene("fault") {}
};

TEST(FaultScenarios, AKillInTheMiddleOfSpillingLosesOnlyTheTornLine) {
  Scene s;
  WriteFile(s.control, "fail Update\n");
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  // One spill file for both faulty runs, out of the resender's reach.
  config["resend"]["splittime"] = 300;

  // Run 1: every Update refused; killed as soon as a spill reached the file.
  std::string file;
  {
    AgentRun agent(config, "run1", Periods{.mem = 1});
    ASSERT_TRUE(agent.Started()) << agent.Stderr();
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto names = dirEntries(config.SpillDir());
          if (names.size() != 1) {
            return false;
          }
          file = config.SpillDir() + "/" + names[0];
          return spillLines(ReadFile(file)).size() >= 2;
        },
        seconds(60)))
        << agent.Log();
    EXPECT_EQ(agent.Kill().termSignal, SIGKILL);
  }
  // The kill may have torn the last line itself; if not, tear it.
  std::string text = ReadFile(file);
  if (text.back() == '\n') {
    const size_t lastBegin = text.rfind('\n', text.size() - 2) + 1;
    text.resize(lastBegin + (text.size() - lastBegin) / 2);
    WriteFile(file, text);
  }
  std::vector<std::string> whole = spillLines(text);
  const std::string torn = whole.back();
  whole.pop_back();
  ASSERT_FALSE(whole.empty());
  std::multiset<std::string> wholeValues;
  for (const auto& line : whole) {
    wholeValues.insert(ValueKey(json::parse(line)));
  }

  // Run 2: still refused; its stop spills into the same file, after the torn
  // line, which must not swallow the first new line.
  {
    AgentRun agent(config, "run2", Periods{.mem = 1});
    ASSERT_TRUE(agent.Started()) << agent.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(kMemCycleLine) >= 2; }, seconds(10))) << agent.Log();
    const ProcessResult stopped = agent.Stop();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_EQ(agent.Log().find("values are lost"), std::string::npos) << agent.Log();
    const std::set<std::string> run1(wholeValues.begin(), wholeValues.end());
    EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record}, run1));
  }
  ASSERT_EQ(dirEntries(config.SpillDir()).size(), 1u);
  const std::string after = ReadFile(file);
  ASSERT_EQ(after.back(), '\n');
  const std::vector<std::string> lines = spillLines(after);
  ASSERT_GT(lines.size(), whole.size() + 1) << "run 2 spilled nothing";
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + whole.size()), whole);
  EXPECT_EQ(lines[whole.size()], torn) << "the torn line is ended as it was, not joined to the next one";
  std::multiset<std::string> expected = wholeValues;
  for (size_t i = whole.size() + 1; i < lines.size(); ++i) {
    const json v = json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << "line " << i << " of run 2 is not whole: " << lines[i];
    expected.insert(ValueKey(v));
  }
  EXPECT_TRUE(record.Updates("ok").empty()) << "nothing got through the refusals";

  // Run 3: the sink answers, the file is old enough to resend at once.
  std::filesystem::remove(s.control);
  config["resend"]["splittime"] = 1;
  AgentRun agent(config, "run3", Periods{});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return dirEntries(config.SpillDir()).empty(); }, seconds(20))) << agent.Log();
  const ProcessResult stopped = agent.Stop();
  EXPECT_EQ(stopped.exitStatus, 0);
  const std::optional<StopAccount> account = ParseStopAccount(stopped.err);
  ASSERT_TRUE(account.has_value()) << stopped.err;
  EXPECT_EQ(account->undecodable, 1);
  EXPECT_EQ(agent.LogCount("[receiver][ReadThroughBuff] unmarshal failed"), 1u) << agent.Log();

  std::multiset<std::string> got;
  for (const auto& call : record.Updates("ok")) {
    got.insert(call.begin(), call.end());
  }
  for (const auto& key : expected) {
    EXPECT_GE(got.count(key), expected.count(key)) << "a whole spilled value never arrived: " << key;
  }
  for (const auto& key : got) {
    EXPECT_EQ(expected.count(key), 1u) << "arrived, never spilled whole: " << key;
  }
}

TEST(FaultScenarios, ACallStalledPastTheTimeOutIsSentAgainAndNothingIsLost) {
  Scene s;
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return record.Updates("ok").size() >= 2; }, seconds(20))) << agent.Log();

  // Held a second past the agent's 2-second time-out; the sink still records
  // the call as answered once the hold ends.
  WriteFile(s.control, "stall 3000\n");
  ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(kAttemptFailed) >= 1; }, seconds(15))) << agent.Log();
  std::filesystem::remove(s.control);

  // The retry delivers the stalled batch a second time.
  EXPECT_TRUE(WaitUntil([&] { return duplicates({&record}) > 0; }, seconds(60)))
      << "the stalled batch was sent only once\n"
      << agent.Log();
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&record})) << agent.Log();
}

TEST(FaultScenarios, OneOfTwoTransferServersDyingLosesNothing) {
  Scene s;
  TransferSink first(s.dir.Join("first.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(first.port(), 0) << first.Stderr();
  TransferSink second(s.dir.Join("second.jsonl"), s.control, s.zk, {s.transferNs});
  ASSERT_GT(second.port(), 0) << second.Stderr();
  SinkRecord firstRecord(s.dir.Join("first.jsonl"));
  SinkRecord secondRecord(s.dir.Join("second.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(
      WaitUntil([&] { return firstRecord.Updates("ok").size() + secondRecord.Updates("ok").size() >= 2; }, seconds(20)))
      << agent.Log();

  // The server that took the batches so far dies; the other must take them.
  const bool firstDies = !firstRecord.Updates("ok").empty();
  TransferSink& dying = firstDies ? first : second;
  SinkRecord& survivorRecord = firstDies ? secondRecord : firstRecord;
  ASSERT_EQ(::kill(dying.pid(), SIGKILL), 0);
  const size_t survivorCalls = survivorRecord.Updates("ok").size();
  const size_t cyclesAtKill = agent.LogCount(kMemCycleLine);
  ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(kMemCycleLine) >= cyclesAtKill + 3; }, seconds(20))) << agent.Log();
  // A batch caught by the death may wait out the agent's random retry pauses
  // (up to half a minute) before it goes to the survivor.
  EXPECT_TRUE(WaitUntil([&] { return survivorRecord.Updates("ok").size() > survivorCalls; }, seconds(60)))
      << "the survivor took nothing after the death\n"
      << agent.Log();
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&firstRecord, &secondRecord})) << agent.Log();
}

TEST(FaultScenarios, AFullSpillFilesystemLosesOnlyWhatTheAgentCountsAsLost) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small tmpfs for the spill directory needs root";
  }
  Scene s;
  const std::string data = s.dir.Join("data");
  fs::create_directories(data);
  Mount mount(data);
  if (!mount.Tmpfs("64k")) {
    GTEST_SKIP() << "mounting a tmpfs failed: " << std::strerror(errno);
  }
  ASSERT_TRUE(fillUp(data));

  WriteFile(s.control, "fail Update\n");
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  ASSERT_TRUE(WaitUntil([&] { return agent.LogCount("[cache][storeThroughBuff] Write data: ") > 0; }, seconds(60)))
      << agent.Log();

  // The sink is back: values flow again. What was lost, while the sink
  // refused and while the back-off window still sent flushes to the spill,
  // and what the stop cannot spill on the full filesystem, is counted.
  std::filesystem::remove(s.control);
  EXPECT_TRUE(WaitUntil([&] { return !record.Updates("ok").empty(); }, seconds(60))) << agent.Log();
  StopAccount account;
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&record}, {}, &account)) << agent.Log();
  EXPECT_GT(account.spillFailed, 0);
  EXPECT_EQ(agent.LogCount("[cache][storeThroughBuff] Write data: "), static_cast<size_t>(account.spillFailed))
      << "every value lost is logged once\n"
      << agent.Log();
}

TEST(FaultScenarios, TheLogDirectoryDeletedOrReadOnlyStopsNoDelivery) {
  Scene s;
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  const std::string logDir = config.LogDir("run");
  auto valuesFlow = [&] {
    const size_t calls = record.Updates("ok").size();
    return WaitUntil([&] { return record.Updates("ok").size() >= calls + 3; }, seconds(15));
  };
  ASSERT_TRUE(valuesFlow()) << agent.Log();

  // Deleted: the log is written again under a new directory and file.
  fs::remove_all(logDir);
  EXPECT_TRUE(valuesFlow());
  EXPECT_TRUE(WaitUntil([&] { return agent.LogCount(kMemCycleLine) >= 2; }, seconds(10))) << "the log is not recreated";

  // Deleted again and left behind as an empty read-only directory: no log
  // file can be made, and the log stays silent.
  fs::remove_all(logDir);
  fs::create_directories(logDir);
  Mount readOnly(logDir);
  ASSERT_TRUE(makeReadOnly(readOnly, logDir));
  EXPECT_TRUE(valuesFlow());
  EXPECT_TRUE(dirEntries(logDir).empty()) << "a log file in a read-only directory";
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&record}));
}

TEST(FaultScenarios, ZooKeeperStoppedAndStartedAgainStopsNoDeliveryAndNewServersAreFound) {
  // A server of its own: the shared one serves every other test.
  ZkServer zk;
  std::string error;
  ASSERT_TRUE(zk.Start(&error)) << error;
  Scene s;
  s.zk = zk.ConnectString();
  TransferSink first(s.dir.Join("first.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(first.port(), 0) << first.Stderr();
  SinkRecord firstRecord(s.dir.Join("first.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  auto callsGrow = [&](SinkRecord& record, size_t by) {
    const size_t calls = record.Updates("ok").size();
    return WaitUntil([&] { return record.Updates("ok").size() >= calls + by; }, seconds(20));
  };
  ASSERT_TRUE(callsGrow(firstRecord, 2)) << agent.Log();

  // Without ZooKeeper the agent keeps delivering to the servers it knows.
  zk.Stop();
  EXPECT_TRUE(callsGrow(firstRecord, 3)) << agent.Log();
  ASSERT_TRUE(zk.Start(&error)) << error;

  // Back: a server registered now is found, and takes over when the first dies.
  TransferSink second(s.dir.Join("second.jsonl"), s.control, s.zk, {s.transferNs});
  ASSERT_GT(second.port(), 0) << second.Stderr();
  SinkRecord secondRecord(s.dir.Join("second.jsonl"));
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // A batch caught by the death waits out the agent's random retry pauses
  // (up to half a minute) before it goes to the second server. Until then
  // every value produced may well have arrived at the first.
  EXPECT_TRUE(WaitUntil([&] { return !secondRecord.Updates("ok").empty(); }, seconds(90)))
      << "the server registered after the restart took nothing\n"
      << agent.Log();
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&firstRecord, &secondRecord})) << agent.Log();
}

TEST(FaultScenarios, AnExpiredZooKeeperSessionIsReplacedItsWatchesAreSetAgainAndNothingLeaks) {
  // A server of its own, since it is wiped.
  ZkServer zk;
  std::string error;
  ASSERT_TRUE(zk.Start(&error)) << error;
  Scene s;
  s.zk = zk.ConnectString();
  // The test registers the sinks, as a transfer server registers itself, so
  // that it decides when the registrations come back after the wipe.
  TransferSink first(s.dir.Join("first.jsonl"));
  ASSERT_GT(first.port(), 0) << first.Stderr();
  SinkRecord firstRecord(s.dir.Join("first.jsonl"));
  const std::string firstNode = s.transferNs + "/first";
  auto registerFirst = [&] {
    ZkAdmin admin(s.zk);
    const std::string payload = NameNodePayload("127.0.0.1", static_cast<uint32_t>(first.port()));
    return admin.Create(firstNode, payload) == 0 && admin.Create(s.hbsNs + "/first", payload) == 0;
  };
  ASSERT_TRUE(registerFirst());
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  config.EnableHttpAtAnyPort();
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  const int port = agent.ApiPort();
  ASSERT_GT(port, 0) << agent.Stderr();
  auto callsGrow = [&](SinkRecord& record, size_t by) {
    const size_t calls = record.Updates("ok").size();
    return WaitUntil([&] { return record.Updates("ok").size() >= calls + by; }, seconds(20));
  };
  ASSERT_TRUE(callsGrow(firstRecord, 2)) << agent.Log();
  ASSERT_EQ(agentSessions(s.zk).size(), 1u);
  const Footprint before = footprint(agent.pid());

  // The server comes back empty. It refuses a client that has seen a later
  // transaction than its own last one, so the registrations are back before
  // any client gets through; the writes after them take the server past
  // what the agent has seen, and its reconnect then learns that its session
  // expired.
  const int64_t lastZxid = zkLastZxid(s.zk);
  ASSERT_GT(lastZxid, 0);
  zk.Stop();
  ASSERT_TRUE(zk.Wipe());
  ASSERT_TRUE(zk.Start(&error)) << error;
  ASSERT_TRUE(registerFirst());
  {
    ZkAdmin admin(s.zk);
    const std::string scratch = UniqueZkPath("/fault-scratch");
    ASSERT_EQ(admin.Create(scratch), 0);
    for (int write = 0; write <= lastZxid && zkLastZxid(s.zk) <= lastZxid; ++write) {
      ASSERT_EQ(admin.Set(scratch, std::to_string(write)), 0);
    }
    ASSERT_GT(zkLastZxid(s.zk), lastZxid);
  }

  // Both watches end with the session; the agent opens one new session, on
  // which it keeps no second one, and delivery goes on throughout.
  EXPECT_TRUE(WaitUntil(
      [&] { return agent.LogCount(watchExpired(s.transferNs)) > 0 && agent.LogCount(watchExpired(s.hbsNs)) > 0; },
      seconds(20)))
      << agent.Log();
  EXPECT_TRUE(WaitUntil([&] { return agentSessions(s.zk).size() == 1; }, seconds(10)))
      << ZkFourLetterWord(s.zk, "cons", seconds(2));
  EXPECT_TRUE(callsGrow(firstRecord, 2)) << agent.Log();
  EXPECT_EQ(agent.LogCount(watchExpired(s.transferNs)), 1u);
  EXPECT_EQ(agent.LogCount(watchExpired(s.hbsNs)), 1u);
  EXPECT_EQ(duplicates({&firstRecord}), 0u);

  // The expired session's library threads and descriptors are gone. The
  // figures match exactly on a quiet agent; one of each is allowed for gRPC's
  // own worker pool, which grows and shrinks by itself, and that is less than
  // a session left open leaves behind (two library threads and at least its
  // wake-up pipe).
  const Footprint after = footprint(agent.pid());
  constexpr size_t kSlack = 1;
  EXPECT_LE(after.fds, before.fds + kSlack) << "descriptors before " << before.fds;
  EXPECT_LE(after.threads, before.threads + kSlack) << "threads before " << before.threads;

  // The new session watches again: a server registered now is seen, and so
  // is the removal of the first, which then dies; its values go to the
  // second. The new watch is armed within moments of the session, and a
  // refetch within moments of its event; one batch later both are done.
  TransferSink second(s.dir.Join("second.jsonl"));
  ASSERT_GT(second.port(), 0) << second.Stderr();
  SinkRecord secondRecord(s.dir.Join("second.jsonl"));
  {
    ZkAdmin admin(s.zk);
    const size_t events = agent.LogCount(childrenChanged(s.transferNs));
    ASSERT_EQ(
        admin.Create(s.transferNs + "/second", NameNodePayload("127.0.0.1", static_cast<uint32_t>(second.port()))), 0);
    ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(childrenChanged(s.transferNs)) == events + 1; }, seconds(10)))
        << agent.Log();
    ASSERT_TRUE(callsGrow(firstRecord, 1)) << agent.Log();
    ASSERT_EQ(admin.DeleteTree(firstNode), 0);
    ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(childrenChanged(s.transferNs)) == events + 2; }, seconds(10)))
        << agent.Log();
    ASSERT_TRUE(callsGrow(firstRecord, 1)) << agent.Log();
  }
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // A batch caught by the death fails once or twice on the dead server's
  // pooled connection, depending on how soon gRPC notices that it is gone,
  // and so waits out one or both of the agent's random retry pauses (up to
  // 4 and 29 seconds) before it goes to the second server.
  EXPECT_TRUE(WaitUntil([&] { return secondRecord.Updates("ok").size() >= 2; }, seconds(45)))
      << "the server registered after the expiry took nothing\n"
      << agent.Log();
  // The pooled connection to the dead server fails at most twice (on the
  // broken connection, then on the reconnect), and the next connection goes
  // to the only server listed. Had the agent missed the removal, each new connection
  // would go to the dead server half the time, failing more often and
  // spilling the batch.
  EXPECT_LE(agent.LogCount("[grpc][Update] sender to transfer: 127.0.0.1:" + std::to_string(first.port()) + " failed"),
            2u)
      << agent.Log();
  EXPECT_EQ(selfCounter(port, "agent_values_spilled_total"), 0);
  // A value may reach both sinks only if the first died between recording a
  // call and answering it.
  EXPECT_EQ(duplicates({&firstRecord}), 0u);
  EXPECT_EQ(duplicates({&secondRecord}), 0u);
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&firstRecord, &secondRecord})) << agent.Log();
}

}  // namespace
}  // namespace agent::testing
