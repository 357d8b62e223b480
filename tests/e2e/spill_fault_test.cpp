// Faults of the spill files against the real agent binary, a real ZooKeeper
// and transfer-sink: spill files that outlive the retention time during an
// outage, a spill file the agent cannot read in front of older ones, and a
// large spill file of garbage. Each run is judged once it has stopped, on the
// account its stop writes (run_account.h), or on what is left on disk and in
// the log directory once the resender is done with a file.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent_run.h"
#include "run_account.h"
#include "sink_scene.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kExpiredLine[] = " outlived the retention time: removed unsent with ";

struct Scene : SinkScene {
  Scene() : SinkScene("spill") {}
};

// The body of a GET on the agent's API, or nothing.
std::optional<std::string> apiGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto answer = client.Get(path);
  if (!answer || answer->status != 200) {
    return std::nullopt;
  }
  return answer->body;
}

// The value of the series `series` (name and labels, as exposed) on
// "/api/metrics", or -1.
int64_t seriesValue(int port, const std::string& series) {
  const std::optional<std::string> body = apiGet(port, "/api/metrics");
  if (!body) {
    return -1;
  }
  const std::string needle = "\n" + series + " ";
  const std::string text = "\n" + *body;
  const auto at = text.find(needle);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + needle.size()));
}

// The sum of the line counts the agent logged for the files it expired.
int64_t expiredLinesLogged(const std::string& log) {
  static const std::regex line(std::string(kExpiredLine) + R"((\d+) lines)");
  int64_t sum = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    sum += std::stoll((*it)[1]);
  }
  return sum;
}

// The "expired" figure of the stop's account line, or -1.
int64_t expiredInAccount(const std::string& processLog) {
  static const std::regex line(R"(values of this run: .* lost \(.*, (\d+) expired\))");
  std::smatch m;
  return std::regex_search(processLog, m, line) ? std::stoll(m[1]) : -1;
}

int64_t dirBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code sizeError;
    const auto size = entry.file_size(sizeError);
    if (!sizeError) {
      total += static_cast<int64_t>(size);
    }
  }
  return total;
}

// The longest line of the agent log so far.
size_t longestLine(const std::string& log) {
  size_t longest = 0;
  size_t begin = 0;
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', begin)) {
    longest = std::max(longest, end - begin);
    begin = end + 1;
  }
  return std::max(longest, log.size() - begin);
}

// A spill line of a value, as a previous run would have written it, and the
// value's key.
std::string valueLine(const std::string& metric, int64_t timestamp) {
  return json{{"Metric", metric},       {"Endpoint", "127.0.0.1"}, {"Value", 1.5},
              {"Timestamp", timestamp}, {"MetricType", "gauge"},   {"Frequency", 1}}
      .dump();
}

TEST(SpillFaults, ValuesThatOutliveTheRetentionDuringAnOutageAreCountedLoggedAndInTheAccount) {
  Scene s;
  WriteFile(s.control, "fail Update\n");
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  config.EnableHttpAtAnyPort();
  // A file a second, deleted three seconds after it was made.
  config["resend"]["retentiontime"] = 3;
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  const int port = agent.ApiPort();
  ASSERT_GT(port, 0) << agent.Stderr();

  // The first spill comes after a batch's three attempts (up to half a
  // minute of the agent's random pauses), its expiry three seconds later.
  ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(kExpiredLine) >= 2; }, seconds(120))) << agent.Log();
  EXPECT_GT(seriesValue(port, "agent_values_expired_total{cluster=\"primary\"}"), 0);
  const std::optional<std::string> status = apiGet(port, "/status/data");
  ASSERT_TRUE(status.has_value());
  EXPECT_GT(json::parse(*status)["totals"].value("expired", int64_t{0}), 0) << *status;

  const ProcessResult stopped = agent.Stop();
  StopAccount account;
  EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record}, {}, &account)) << agent.Log();
  const int64_t expired = expiredInAccount(stopped.err);
  EXPECT_GT(expired, 0) << stopped.err;
  EXPECT_EQ(expired, expiredLinesLogged(agent.Log())) << "each expired file is logged once with its lines";
  EXPECT_TRUE(record.Updates("ok").empty()) << "nothing got through the refusals";
}

// Makes `file` unreadable for the agent, root included: a socket mounted over
// it cannot be opened by anyone; without root, its mode forbids reading.
class UnreadableFile {
 public:
  explicit UnreadableFile(std::string file) : file_(std::move(file)) {}
  ~UnreadableFile() {
    if (mounted_) {
      ::umount2(file_.c_str(), MNT_DETACH);
    }
    if (socket_ >= 0) {
      ::close(socket_);
    }
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

  // Why it could not be made unreadable, if it could not.
  std::optional<std::string> Make(const std::string& socketPath) {
    if (::geteuid() != 0) {
      fs::permissions(file_, fs::perms::none);
      return std::nullopt;
    }
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("socket: ") + std::strerror(errno);
    }
    if (::mount(socketPath.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    mounted_ = true;
    return std::nullopt;
  }

 private:
  std::string file_;
  int socket_ = -1;
  bool mounted_ = false;
};

TEST(SpillFaults, AnUnreadableNewestSpillFileHoldsUpNoOlderOneAndIsReportedOnce) {
  Scene s;
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  config.EnableHttpAtAnyPort();
  fs::create_directories(config.SpillDir());

  // Two files of an earlier run, and the newest one unreadable.
  const int64_t now = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<std::string> before;
  std::vector<std::string> older;
  for (int64_t age : {300, 200}) {
    const std::string path = config.SpillDir() + "/" + std::to_string(now - age);
    std::string content;
    for (int i = 0; i < 3; ++i) {
      const std::string line = valueLine("older." + std::to_string(age) + "." + std::to_string(i), now - age);
      before.insert(ValueKey(json::parse(line)));
      content += line + "\n";
    }
    WriteFile(path, content);
    older.push_back(path);
  }
  const std::string newest = config.SpillDir() + "/" + std::to_string(now - 100);
  WriteFile(newest, valueLine("newest", now - 100) + "\n");
  before.insert(ValueKey(json::parse(valueLine("newest", now - 100))));
  UnreadableFile unreadable(newest);
  if (auto why = unreadable.Make(s.dir.Join("socket"))) {
    GTEST_SKIP() << "the file could not be made unreadable: " << *why;
  }

  AgentRun agent(config, "run", Periods{});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  const int port = agent.ApiPort();
  ASSERT_GT(port, 0) << agent.Stderr();
  // Each older file is followed by a random pause of up to 33 seconds.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(older[0]) && !fs::exists(older[1]); }, seconds(90)))
      << "the older files were not resent\n"
      << agent.Log();
  EXPECT_TRUE(fs::exists(newest));
  // The passes since have each tried the newest file again.
  const size_t passes = agent.LogCount("[cache][ReadThroughBuff]  br err: open " + newest);
  EXPECT_EQ(passes, 1u) << agent.Log();
  EXPECT_EQ(seriesValue(port, "agent_spill_files_unreadable_total"), 1);

  const ProcessResult stopped = agent.Stop();
  EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record}, before)) << agent.Log();
  size_t olderArrived = 0;
  for (const auto& key : ArrivedValues({&record})) {
    olderArrived += key.rfind("older.", 0) == 0;
  }
  EXPECT_EQ(olderArrived, 6u);
}

TEST(SpillFaults, AHugeSpillFileOfGarbageKeepsTheLogWithinItsTotalSize) {
  Scene s;
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  // Files of 1 MiB, 2 MiB of them kept: the log may hold 3 MiB at most.
  config["log"]["logsize"] = 1;
  config["log"]["logtotalsize"] = 2;
  constexpr int64_t kLogLimit = 3 * 1024 * 1024;
  fs::create_directories(config.SpillDir());

  // 200,000 lines of garbage (about 20 MB), one line of 8 MiB, and two values.
  const int64_t now = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path = config.SpillDir() + "/" + std::to_string(now - 100);
  constexpr int kGarbageLines = 200000;
  std::set<std::string> values;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string first = valueLine("before.garbage", now - 100);
    out << first << "\n";
    values.insert(ValueKey(json::parse(first)));
    out << std::string(8 * 1024 * 1024, '#') << "\n";
    const std::string garbage(90, 'x');
    for (int i = 1; i < kGarbageLines; ++i) {
      out << garbage << i << "\n";
    }
    const std::string last = valueLine("after.garbage", now - 100);
    out << last << "\n";
    values.insert(ValueKey(json::parse(last)));
  }

  AgentRun agent(config, "run", Periods{});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(path); }, seconds(120))) << "the file was not resent";
  // The summary is the reading's last line; the log is written behind it.
  const std::string summary = "[receiver][ReadThroughBuff] " + std::to_string(kGarbageLines - 5) +
                              " more undecodable lines of " + path + " not logged, " + std::to_string(kGarbageLines) +
                              " in all";
  EXPECT_TRUE(WaitUntil([&] { return agent.LogCount(summary) > 0; }, seconds(30)));
  EXPECT_EQ(agent.LogCount(summary), 1u);
  EXPECT_EQ(agent.LogCount("[receiver][ReadThroughBuff] unmarshal failed, content: "), 5u);
  EXPECT_LE(dirBytes(config.LogDir("run")), kLogLimit);
  EXPECT_LT(longestLine(agent.Log()), 1024u) << "a log line holds a whole spill line";

  const ProcessResult stopped = agent.Stop();
  StopAccount account;
  EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record}, values, &account));
  EXPECT_EQ(account.undecodable, kGarbageLines);
  EXPECT_EQ(ArrivedValues({&record}), values);
}

}  // namespace
}  // namespace agent::testing
