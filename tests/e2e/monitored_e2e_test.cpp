// The real agent with transfer-sink as its transfer and heartbeat server: the
// sink serves a monitored process (itself), a port and a kernel-log keyword,
// and the agent reports the sink process's values, the port's state and the
// keyword's matches in a messages file under the configured root, lines
// appended while it runs included.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_run.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using json = nlohmann::json;

// A listening TCP socket on a free port of 127.0.0.1.
class ListeningPort {
 public:
  ListeningPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 1);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// How many values of `metric` with `tags` and value 1 the sink received.
size_t Ones(SinkRecord& record, const std::string& metric, const std::string& tags) {
  size_t n = 0;
  for (const json& call : record.Of("Update")) {
    for (const json& v : call["request"].value("MetricValues", json::array())) {
      if (v.value("Metric", "") == metric && v.value("Tags", "") == tags && v.value("Value", 0.0) == 1.0) ++n;
    }
  }
  return n;
}

std::string KernelLine(const std::string& message) {
  // Today, so that the line is dated in the current year whatever the zone.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  return std::string(stamp) + " testhost kernel: [  12.345678] " + message + "\n";
}

TEST(MonitoredEndToEnd, ReportsTheServedPortAndKeywordMatches) {
  TempDir dir;
  ListeningPort listening;
  const std::string root = dir.Join("host");
  std::filesystem::create_directories(root + "/var/log");
  const std::string messages = root + "/var/log/messages";
  WriteFile(messages, KernelLine("Out of memory: Killed process 41 (java)"));

  const std::string items = dir.Join("items.json");
  WriteFile(items, json{{"MonitorPorts", {listening.port()}},
                        {"MonitorProcesses", {{{"ProcessName", "transfer-sink"}, {"ProcessType", 1}}}}}
                       .dump());
  const std::string klog = dir.Join("klog.json");
  WriteFile(klog, json{{"KlogConfs", {{{"Id", 1}, {"Name", "Out of memory"}, {"ShortName", "OOM"}}}}}.dump());

  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/monitored-transfer");
  const std::string hbsNs = UniqueZkPath("/monitored-hbs");
  TransferSink sink(dir.Join("sink.jsonl"), dir.Join("sink.control"), zk, {transferNs, hbsNs},
                    {"--monitor-items", items, "--klog", klog});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(dir.Join("sink.jsonl"));

  AgentConfig config(dir, zk, transferNs, hbsNs);
  config["path"] = {{"rootfs", root}};
  AgentRun agent(config, "run", Periods{.transfer = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  const std::string portTags = "port=" + std::to_string(listening.port());
  const std::string processTags = "process=transfer-sink,pid=" + std::to_string(sink.pid()) + ",type=cmd";
  EXPECT_TRUE(
      WaitUntil([&] { return Ones(record, "sys.host.process.alive", processTags) >= 1; }, std::chrono::seconds(60)))
      << agent.Log();
  EXPECT_TRUE(WaitUntil([&] { return Ones(record, "sys.host.port.alive", portTags) >= 1; }, std::chrono::seconds(60)))
      << agent.Log();
  EXPECT_TRUE(WaitUntil([&] { return Ones(record, "sys.host.kernel.log", "type=OOM") >= 1; }, std::chrono::seconds(60)))
      << agent.Log();
  {
    std::ofstream out(messages, std::ios::app);
    out << KernelLine("usb 1-1: new device") << KernelLine("Out of memory: Killed process 42 (java)");
  }
  EXPECT_TRUE(WaitUntil([&] { return Ones(record, "sys.host.kernel.log", "type=OOM") >= 2; }, std::chrono::seconds(60)))
      << agent.Log();
  const ProcessResult stopped = agent.Stop();
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_EQ(Ones(record, "sys.host.kernel.log", "type=OOM"), 2u);
  EXPECT_EQ(agent.LogCount("[sys][CollectKernelLog] Klog Config init finished,start to collect!"), 1u);
}

}  // namespace
}  // namespace agent::testing
