/*
 * Runs the relay's HTTP routes over real loopback sockets against the fake servers in PushEnv,
 * checking both the answer the caller gets and what is passed on. The fakes are usually set up
 * first, then Serve() binds a port and runs the server on its own thread, and Post() sends
 * requests to that port. TearDown() stops the server, joins the thread and only then reads the
 * status that Run() left. The listen failures are tested apart, on local servers that never get a
 * thread.
 */
#include "http/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "push_env.h"

namespace agent::http {
namespace {

using testing::PushEnv;

// The relay is tested on a loopback address of its own, as it would run on
// the private link's address.
constexpr char kRelayIp[] = "127.0.0.77";

class RelayTest : public ::testing::Test {
 protected:
  // The relay takes its listen address and body bound from this section, so it must be in place
  // before a test starts the server.
  void SetUp() override {
    env_.Configure([](config::GlobalConfig& cfg) {
      cfg.http = config::HttpSection{};
      cfg.http->enabled = true;
      cfg.http->relay_ip = kRelayIp;
      // The oversized-body test depends on this bound: its 2 MiB body must exceed it.
      cfg.http->max_body_mb = 1;
    });
  }

  // The pointers lead into env_, so the result must not outlive the fixture. Each call builds a
  // new struct, which lets a test change the port or the extra routes for itself alone.
  RelayDeps deps() {
    return RelayDeps{.config = &env_.config,
                     .stats = &env_.stats,
                     .transfer = &env_.transfer,
                     .heartbeat = &env_.heartbeat,
                     .extraRoutes = {}};
  }

  // Serves the relay at a port of the system's choice until the test ends.
  void Serve(RelayDeps deps) {
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The real number
    // comes back in the result and goes to port_ for the clients.
    deps.port = 0;
    Result<int> bound = startHttp4BareMetal(server_, deps);
    // A failed ASSERT leaves only this function. The thread is then never started, which
    // TearDown() allows for.
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port_ = bound.value();
    // The socket is already listening here, so a request sent right after Serve() isn't refused
    // even if the thread hasn't run yet. The thread writes served_, which may be read only after
    // the join.
    thread_ = std::thread([this] { served_ = server_.Run(); });
  }
  void TearDown() override {
    // A test that never called Serve() has no thread, and joining it would throw.
    if (!thread_.joinable()) return;
    // Stop() has to come before join(), since the thread ends only when Run() returns.
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.error().message;
  }

  // Each call uses a new client and so a new connection. The result is empty when no response
  // arrived at all, which is why callers test it before reading the status.
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client client(kRelayIp, port_);
    return client.Post(path.c_str(), body, "application/json");
  }

  // Declared before server_ and so destroyed after it, because the server's dependencies point
  // into this object.
  PushEnv env_;
  int port_ = 0;
  HttpServer server_;
  std::thread thread_;
  Status served_;
};

TEST_F(RelayTest, HostAnswersTheAgentsIpAsAJsonString) {
  Serve(deps());
  httplib::Client client(kRelayIp, port_);
  auto res = client.Get("/host");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The quotes belong to the body, as the answer is a JSON string. The address is the agent's own,
  // not the relay's listen address 127.0.0.77.
  EXPECT_EQ(res->body, "\"10.1.2.3\"");
}

TEST_F(RelayTest, UploadSpeaksForTheMiniHostAndChecksLessThanTheApi) {
  Serve(deps());
  // A one-word metric and colon tags pass here, though "/api/upload" refuses them.
  auto res =
      Post("/upload", R"({"SessionId":"m-1","Ip":"192.168.101.2","Token":"mini-token","MetricValues":[)"
                      R"({"Metric":"uptime","Endpoint":"mini-1","Timestamp":1700000000,"Tags":"a:b","Value":3}]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"m-1","Total":1})");
  const auto sent = env_.transferServer.updates().at(0);
  EXPECT_EQ(sent.ip(), "10.1.2.3-minihost");
  EXPECT_EQ(sent.token(), "mini-token");
  EXPECT_EQ(sent.metricvalues(0).metric(), "uptime");
  // No gray copy, even with a gray cluster.
  env_.EnableGray();
  // This record also shows that SessionId, Tags and Value may be left out.
  ASSERT_EQ(Post("/upload", R"({"Token":"t","MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":1}]})")->status,
            200);
  EXPECT_EQ(env_.grayServer.calls(), 0u);
}

TEST_F(RelayTest, UploadRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
    // By how much ThirdPartFailedNum must grow through this one request.
    int64_t counted;
  };
  // Wraps one record in an otherwise valid upload, so that the record alone decides the outcome.
  const auto body = [](const std::string& record) {
    return R"({"SessionId":"m-1","Token":"t","MetricValues":[)" + record + "]}";
  };
  // The first two bodies fail to decode, so their answers carry no SessionId or Total. The others
  // decode and fail a check, so both fields are present. Only the time stamp case raises the
  // failure counter.
  const Case cases[] = {
      {"not JSON", "{", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"textual value", body(R"({"Metric":"m","Endpoint":"e","Timestamp":1,"Value":"1"})"),
       R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"empty endpoint", body(R"({"Metric":"m","Endpoint":"","Timestamp":1})"),
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"m-1","Total":1})", 0},
      {"bar in endpoint", body(R"({"Metric":"m","Endpoint":"a|b","Timestamp":1})"),
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"m-1","Total":1})", 0},
      {"time stamp 0", body(R"({"Metric":"m","Endpoint":"e","Timestamp":0})"),
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"m-1","Total":1})", 1},
  };
  Serve(deps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter lives on through the whole loop, so each case compares the growth and not the
    // total.
    const int64_t failed = env_.stats.ThirdPartFailedNum;
    auto res = Post("/upload", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, c.answer);
    EXPECT_EQ(env_.stats.ThirdPartFailedNum - failed, c.counted);
  }
  EXPECT_EQ(env_.transferServer.calls(), 0u);
  EXPECT_TRUE(env_.logs.Contains("[http][Upload4MiniHost]m-1, check data failed, <nil>, data: "));
  EXPECT_TRUE(env_.logs.Contains("[http][Upload4MiniHost] Invalid data Format: "));
}

TEST_F(RelayTest, UploadAnswersAFailedCallWithItsResult) {
  // Set before the server starts, so that the upload passes every check and fails only at the call
  // to the transfer server.
  env_.transferServer.onUpdate = testing::Refuse;
  Serve(deps());
  const int64_t failed = env_.stats.ThirdPartFailedNum;
  auto res = Post("/upload",
                  R"({"SessionId":"m-1","Token":"t","MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":1}]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Parsed instead of compared as text, because only the code is fixed here and not the wording of
  // the message.
  const auto answer = nlohmann::json::parse(res->body);
  EXPECT_EQ(answer["RetCode"], 110108);
  EXPECT_EQ(env_.stats.ThirdPartFailedNum - failed, 1);
  EXPECT_TRUE(env_.logs.Contains("[Upload4MiniHost]m-1, 10.1.2.3-minihost ThirdPartUpload failed, err: "));
}

TEST_F(RelayTest, HeartbeatRelaysOnlyTheCount) {
  Serve(deps());
  // The keys are spelled "count" and "ip" here and "Count" in other tests: their case doesn't
  // matter.
  auto res = Post("/heartbeat", R"({"ip":"192.168.101.2","SessionId":"x","TimeStamp":5,"count":42})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0})");
  const auto sent = env_.transferServer.alives().at(0);
  EXPECT_EQ(sent.count(), 42);
  // The suffix is "-mini" here, while uploads use "-minihost".
  EXPECT_EQ(sent.ip(), "10.1.2.3-mini");
  // The caller's time stamp of 5 must not be passed on.
  EXPECT_NE(sent.timestamp(), 5);
}

TEST_F(RelayTest, ProcessAnswersTheMonitoredPortsAndProcesses) {
  orvane3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorports(8080);
  auto* nginx = items.add_monitorprocesses();
  nginx->set_processname("nginx");
  nginx->set_processtype(1);
  // The type stays unset, and the expected answer then leaves out "ProcessType" instead of giving
  // 0.
  items.add_monitorprocesses()->set_processname("sshd");
  env_.transferServer.monitorItems = items;
  Serve(deps());
  auto res = Post("/process", R"({"Ip":"192.168.101.2","SessionId":"x","AgentVersion":"1.0"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Message":"ok","Port":[22,8080],"Process":[{"ProcessName":"nginx","ProcessType":1},)"
                       R"({"ProcessName":"sshd"}],"RetCode":0})");
  EXPECT_EQ(env_.transferServer.monitorRequests().at(0).ip(), "10.1.2.3-mini");

  // Nothing monitored: empty lists.
  env_.transferServer.monitorItems = orvane3::MonitorItemsResponse();
  // An empty object is a valid request, and both lists must appear as [] rather than be missing or
  // null.
  auto empty = Post("/process", "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"({"Message":"ok","Port":[],"Process":[],"RetCode":0})");
}

TEST_F(RelayTest, KlogAsksUnderTheFixedNameAndAnswersTheRows) {
  orvane3::KernelLogConfResponse keywords;
  auto* row = keywords.add_klogconfs();
  row->set_id(7);
  row->set_name("oom");
  row->set_content("Out of memory");
  row->set_modifytime(1700000000);
  keywords.set_sessionid("k-1");
  env_.transferServer.kernelLogConf = keywords;
  Serve(deps());
  // The body isn't JSON and is still accepted, as this route doesn't decode it.
  auto res = Post("/klog", "ignored");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The text is compared byte for byte, so order counts: the outer keys are sorted, while a row
  // keeps Id, Name, Content, ModifyTime.
  EXPECT_EQ(res->body, R"({"DataSet":{"KlogConfs":[{"Id":7,"Name":"oom","Content":"Out of memory",)"
                       R"("ModifyTime":1700000000}],"SessionId":"k-1"},"Message":"ok","RetCode":0})");
  EXPECT_EQ(env_.transferServer.klogRequests().at(0).ip(), "minihost");
}

TEST_F(RelayTest, RequestsThatCannotBeDecodedAreRefused) {
  Serve(deps());
  const std::string invalid = R"({"Message":"Invalid data Format","RetCode":110102})";
  // Covers broken JSON, values of the wrong type and JSON that isn't an object. The lower-case
  // "agentversion" must still be matched to its field, or its list value would go unnoticed.
  const std::pair<std::string, std::string> cases[] = {
      {"/heartbeat", "not json"},      {"/heartbeat", R"({"Count":"5"})"}, {"/heartbeat", "[]"},
      {"/process", "not json"},        {"/process", R"({"Ip":5})"},        {"/process", R"({"agentversion":[]})"},
      {"/process", "\"just a text\""},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path + " " + body);
    auto res = Post(path, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, invalid);
  }
  EXPECT_EQ(env_.transferServer.calls(), 0u);
  EXPECT_TRUE(env_.logs.Contains("[http][Heartbeat4MiniHost] Invalid data Format: "));
  EXPECT_TRUE(env_.logs.Contains("[http][ProcessCollectTask4MiniHost] Invalid data Format: "));
}

TEST_F(RelayTest, AFailingHeartbeatServerIsAnswered110114OrErrorData) {
  env_.discovery.Set("heartbeatns", {});  // every heartbeat call fails at checkout
  Serve(deps());
  // The message is the same as for an undecodable body; only the code, 110114 instead of 110102,
  // tells the two apart.
  const std::string failed = R"({"Message":"Invalid data Format","RetCode":110114})";
  auto heartbeat = Post("/heartbeat", R"({"Count":1})");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->status, 400);
  EXPECT_EQ(heartbeat->body, failed);
  auto process = Post("/process", "{}");
  ASSERT_TRUE(process);
  EXPECT_EQ(process->status, 400);
  EXPECT_EQ(process->body, failed);
  auto klog = Post("/klog", "");
  ASSERT_TRUE(klog);
  EXPECT_EQ(klog->status, 400);
  EXPECT_EQ(klog->body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_TRUE(env_.logs.Contains("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: "));
  EXPECT_TRUE(env_.logs.Contains("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: "));
  EXPECT_TRUE(env_.logs.Contains("[http][KLogConfMiniHost] get raw data error: "));
}

TEST_F(RelayTest, ABodyOverTheBoundIsAnUnreadableBody) {
  Serve(deps());
  // 2 << 20 is 2,097,152 spaces. Trailing spaces leave "{}" valid JSON, so only the size can be
  // the reason for the refusal.
  const std::string large(2 << 20, ' ');
  for (const char* path : {"/upload", "/heartbeat", "/process", "/klog"}) {
    SCOPED_TRACE(path);
    auto res = Post(path, "{}" + large);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"Message":"Error data","RetCode":110101})");
  }
  EXPECT_TRUE(env_.logs.Contains("[http][Upload4MiniHost] get raw data error: "));
  EXPECT_TRUE(env_.logs.Contains("[http][KLogConfMiniHost] get raw data error: "));
  EXPECT_EQ(env_.transferServer.calls(), 0u);
}

TEST_F(RelayTest, ExtraRoutesAreServedBesideTheRelays) {
  RelayDeps d = deps();
  d.extraRoutes = [](Router& r) {
    r.Get("/debug/extra", [](const Request&, Response& res) { res.set_content("x", "text/plain"); });
  };
  Serve(d);
  httplib::Client client(kRelayIp, port_);
  auto res = client.Get("/debug/extra");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The added routes don't change the answer for unknown paths.
  EXPECT_EQ(client.Get("/nothing")->status, 404);
}

// A plain socket listening on ip:port, holding the address; -1 on failure.
int Occupy(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  // With port 0 the system chooses the port. The socket must also listen, so that it holds the
  // address as a running server would.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// Whether this host binds addresses it does not hold (then no bind fails).
bool BindsForeignAddresses() {
  std::ifstream in("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int on = 0;
  // If the file is missing or unreadable the extraction fails and the answer is false, so the
  // foreign address case still runs.
  return (in >> on) && on != 0;
}

TEST_F(RelayTest, StartReturnsTheErrorWhenItCannotListen) {
  struct Case {
    const char* name;
    std::string ip;
    std::string reason;
  };
  const Case cases[] = {
      {"address in use", kRelayIp, "Address already in use"},
      // A documentation address that no host holds.
      {"address of no interface", "192.0.2.1", "Cannot assign requested address"},
  };
  const int busy = Occupy(kRelayIp, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in held{};
  socklen_t len = sizeof held;
  // The socket was bound to port 0, so its real port has to be asked for. It comes in network byte
  // order, hence ntohs below.
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&held), &len), 0);
  port_ = ntohs(held.sin_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ip != kRelayIp && BindsForeignAddresses()) continue;
    env_.Configure([&c](config::GlobalConfig& cfg) { cfg.http->relay_ip = c.ip; });
    RelayDeps d = deps();
    d.port = port_;
    HttpServer server;
    Result<int> bound = startHttp4BareMetal(server, d);
    ASSERT_FALSE(bound.ok());
    const std::string addr = c.ip + ":" + std::to_string(port_);
    EXPECT_EQ(bound.error().message, "listen tcp " + addr + ": " + c.reason);
    // Counting to exactly 1 also catches a failure logged twice. Each case has its own address in
    // the line, so the counts don't mix.
    EXPECT_EQ(env_.logs.Count("[http][startHttp4BareMetal] http server listen " + addr + " failed, err: listen tcp " +
                              addr + ": " + c.reason + "\n"),
              1);
  }
  ::close(busy);

  // The message must name the switch and not a listen error, although relay_ip still holds the
  // address of the last case that ran.
  env_.Configure([](config::GlobalConfig& cfg) { cfg.http->enabled = false; });
  HttpServer server;
  Result<int> disabled = startHttp4BareMetal(server, deps());
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().message, "http server is unavailable");
}

}  // namespace
}  // namespace agent::http
