/*
 * Sends each heartbeat call through a real pool to in-process servers and compares three views of
 * it: the request the server recorded, the result the caller got and the text that was logged. The
 * fixture lists one server under the heartbeat name, and tests that need several or none replace
 * that list. The pool's idle count after a call shows whether the connection was given back, also
 * when the call failed. The last test checks the conversion used for logging keywords without a
 * server.
 */
#include "grpc/heartbeat_calls.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_server.h"
#include "grpc/grpc_cache.h"
#include "grpc_test_env.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "support/log_reader.h"

namespace agent::grpc {
namespace {

using testing::FakeDiscovery;
using testing::FakeServer;
using testing::LogReader;

// Whole seconds, the unit in which the request's timestamp is compared.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HeartbeatCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetConfig(config_, "10.1.2.3", "", "tok");
    discovery_.Set("heartbeatns", {server_.addr()});
  }

  LogReader logs_;
  config::Source config_;
  FakeDiscovery discovery_;
  FakeServer server_;
  metrics::Stats stats_;
  metrics::Gauges gauges_;
  // Members are built in the order they are declared, so the pool must follow config_ and
  // discovery_, and the client must follow the pool, stats_ and gauges_.
  GrpcCache pool_{config_, discovery_.Lookups()};
  HeartbeatClient hbs_{{.pool = pool_, .config = config_, .stats = stats_, .gauges = gauges_}};
};

TEST_F(HeartbeatCallsTest, AliveSignalCarriesTheCountAndReturnsTheAnswerUnchanged) {
  // The answer differs from the request in every field, such as count 77 against the 5 sent, so a
  // client that returned its own values would fail.
  server_.onAlive = [](const orvane3::HeartbeatAliveRequest&, orvane3::HeartbeatAliveResponse* rsp) {
    rsp->set_ip("server-side");
    rsp->set_count(77);
    rsp->set_timestamp(1234);
    return ::grpc::Status::OK;
  };
  // Counters are checked by how much they grow, so the test does not rely on their starting value.
  const int64_t created = stats_.HbsCreateGrpcConnections;
  // Reading the clock on both sides of the call gives the range the sent timestamp must fall in
  // without fixing an exact second.
  const int64_t before = unixNow();
  auto rsp = hbs_.MineHeartbeatAlive(5, "10.1.2.3");
  const int64_t after = unixNow();
  ASSERT_TRUE(rsp.ok()) << rsp.error().message;
  EXPECT_EQ(rsp.value().count(), 77);
  EXPECT_EQ(rsp.value().timestamp(), 1234);
  EXPECT_EQ(rsp.value().ip(), "server-side");

  const auto sent = server_.alives().at(0);
  EXPECT_EQ(sent.count(), 5);
  EXPECT_EQ(sent.ip(), "10.1.2.3");
  EXPECT_GE(sent.timestamp(), before);
  EXPECT_LE(sent.timestamp(), after);
  EXPECT_EQ(sent.sessionid().size(), 36u);

  const std::string text = logs_.Text();
  EXPECT_NE(text.find("[grpc][MineHeartbeatAlive] request to hbs " + server_.addr() + ",body: {\"Ip\":\"10.1.2.3\","),
            std::string::npos);
  EXPECT_NE(text.find("[grpc][MineHeartbeatAlive] response from hbs " + server_.addr() +
                      R"(,body: {"Ip":"server-side","Count":77,"TimeStamp":1234})"),
            std::string::npos);
  EXPECT_EQ(stats_.HbsCreateGrpcConnections - created, 1);
  // The gauge is compared with the whole counter, not with the growth during this test.
  EXPECT_EQ(gauges_.HbsConnCreateNums().Add({{"connections", "HbsCreate"}}).Value(),
            static_cast<double>(stats_.HbsCreateGrpcConnections));

  ASSERT_TRUE(hbs_.MineHeartbeatAlive(6, "10.1.2.3").ok());
  EXPECT_EQ(stats_.HbsCreateGrpcConnections - created, 1);  // the pooled connection was reused
  EXPECT_EQ(pool_.GetConnNums().at(server_.addr()), 1);
}

TEST_F(HeartbeatCallsTest, OneAgentKeepsItsServerWhileAnotherServerLeaves) {
  FakeServer s2, s3;
  discovery_.Set("heartbeatns", {server_.addr(), s2.addr(), s3.addr()});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(hbs_.MineHeartbeatAlive(i, "10.1.2.3").ok());
  }
  FakeServer* all[] = {&server_, &s2, &s3};
  FakeServer* chosen = nullptr;
  for (FakeServer* s : all) {
    // All four calls must reach one server. If they were spread, no server would have four and
    // chosen would stay null.
    if (s->alives().size() == 4) {
      chosen = s;
    } else {
      EXPECT_EQ(s->calls(), 0u);
    }
  }
  ASSERT_NE(chosen, nullptr);

  std::vector<std::string> rest;
  bool dropped = false;
  for (FakeServer* s : all) {
    // Leaves out the first server that is not the chosen one and keeps the other two. If s2 is
    // chosen, server_ is dropped and s2 and s3 remain.
    if (s == chosen || dropped) {
      rest.push_back(s->addr());
    } else {
      dropped = true;
    }
  }
  discovery_.Set("heartbeatns", rest);
  ASSERT_TRUE(hbs_.ReportVersion("10.1.2.3", "2.4.2").ok());
  // The version report is a different call from the four before it, yet it must go to the same
  // server.
  EXPECT_EQ(chosen->versions().size(), 1u);
}

TEST_F(HeartbeatCallsTest, NoServerFailsEveryCallAtCheckout) {
  discovery_.Set("heartbeatns", {});
  EXPECT_FALSE(hbs_.MineHeartbeatAlive(1, "10.1.2.3").ok());
  EXPECT_FALSE(hbs_.ReportVersion("10.1.2.3", "2.4.2").ok());
  EXPECT_FALSE(hbs_.MinePlugins("10.1.2.3-mini").ok());
  EXPECT_FALSE(hbs_.MineKernelLogKeywords("minihost").ok());
  const std::string text = logs_.Text();
  for (const char* call : {"MineHeartbeatAlive", "ReportVersion", "MinePlugins", "MineKernelLogKeywords"}) {
    // The address in the message is empty because the checkout failed before a server was chosen.
    EXPECT_NE(text.find(std::string("[grpc][") + call + "] connect to hbs failed, add:, error:"), std::string::npos)
        << call;
  }
  EXPECT_EQ(server_.calls(), 0u);
}

TEST_F(HeartbeatCallsTest, FailedCallsAreLoggedAndTheConnectionGivenBack) {
  // The server is reached and answers with an error, unlike a failed connect that also ends in
  // Unavailable. The channel still works, so it belongs back in the pool.
  server_.reportVersionStatus = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "busy");
  server_.onAlive = [](const orvane3::HeartbeatAliveRequest&, orvane3::HeartbeatAliveResponse*) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "broken");
  };
  Status st = hbs_.ReportVersion("10.1.2.3", "2.4.2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "rpc error: code = Unavailable desc = busy");
  auto alive = hbs_.MineHeartbeatAlive(3, "10.1.2.3");
  ASSERT_FALSE(alive.ok());
  const std::string text = logs_.Text();
  EXPECT_NE(
      text.find("[grpc][ReportVersion] failed: rpc error: code = Unavailable desc = busy, addr:" + server_.addr()),
      std::string::npos);
  EXPECT_NE(text.find("[grpc][MineHeartbeatAlive]get response from hbs " + server_.addr() +
                      " failed: rpc error: code = Internal desc = broken"),
            std::string::npos);
  // One idle connection after two failed calls means that the first was given back and then used
  // again by the second.
  EXPECT_EQ(pool_.GetConnNums().at(server_.addr()), 1);
}

TEST_F(HeartbeatCallsTest, ReportVersionSendsIpAndVersion) {
  ASSERT_TRUE(hbs_.ReportVersion("10.1.2.3", "2.4.2").ok());
  const auto sent = server_.versions().at(0);
  EXPECT_EQ(sent.ip(), "10.1.2.3");
  EXPECT_EQ(sent.version(), "2.4.2");
  EXPECT_EQ(sent.sessionid().size(), 36u);
  EXPECT_NE(logs_.Text().find("[grpc][ReportVersion] response from hbs " + server_.addr() + ",body: "),
            std::string::npos);
}

TEST_F(HeartbeatCallsTest, MinePluginsReturnsTheItems) {
  // The response is filled in before it is assigned to the server, which replaces the whole
  // message under the answer's lock.
  orvane3::MonitorItemsResponse items;
  auto* item = items.add_monitoritems();
  item->set_id(7);
  item->set_scriptname("check.sh");
  items.add_monitorports(22);
  server_.monitorItems = items;
  auto rsp = hbs_.MinePlugins("10.1.2.3-mini");
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp.value().monitoritems(0).scriptname(), "check.sh");
  EXPECT_EQ(rsp.value().monitorports(0), 22u);
  EXPECT_EQ(server_.monitorRequests().at(0).ip(), "10.1.2.3-mini");
  EXPECT_NE(logs_.Text().find("[grpc][MinePlugins] response from hbs " + server_.addr() + ",body: "),
            std::string::npos);
}

TEST_F(HeartbeatCallsTest, KernelLogKeywordsAreLoggedWithoutModifyTimeButReturnedWithIt) {
  orvane3::KernelLogConfResponse keywords;
  auto* row = keywords.add_klogconfs();
  row->set_id(3);
  row->set_name("Out of memory");
  row->set_content("oom");
  // A value that occurs nowhere else in the test, so that finding it in the log can only mean the
  // modify time was written.
  row->set_modifytime(1690000000);
  row->set_shortname("oom");
  keywords.set_sessionid("srv-session");
  server_.kernelLogConf = keywords;
  auto rsp = hbs_.MineKernelLogKeywords("minihost");
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp.value().klogconfs(0).modifytime(), 1690000000);
  EXPECT_EQ(server_.klogRequests().at(0).ip(), "minihost");

  const std::string text = logs_.Text();
  EXPECT_NE(text.find("[grpc][MineKernelLogKeywords] response from hbs " + server_.addr() +
                      R"(,body: {"Items":[{"Id":3,"Name":"Out of memory","Content":"oom","ShortName":"oom"}],)"
                      R"("SessionId":"srv-session"})"),
            std::string::npos);
  // Searches all the captured text, not just the response line, so a modify time logged anywhere
  // fails the test.
  EXPECT_EQ(text.find("1690000000"), std::string::npos);
}

TEST(FormatKlogResponseTest, CopiesTheFourFieldsOfEveryRow) {
  orvane3::KernelLogConfResponse rsp;
  // Two rows with different ids and names show that each row is copied; the checks read the
  // second, which a copy of the first alone would miss.
  for (int i = 0; i < 2; ++i) {
    auto* row = rsp.add_klogconfs();
    row->set_id(i);
    row->set_name("n" + std::to_string(i));
    row->set_content("c");
    row->set_shortname("s");
    row->set_modifytime(99);
  }
  rsp.set_sessionid("x");
  const klogResponse out = formatKlogResponse(rsp);
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(out.Items[1].Id, 1);
  EXPECT_EQ(out.Items[1].Name, "n1");
  EXPECT_EQ(out.Items[1].Content, "c");
  EXPECT_EQ(out.Items[1].ShortName, "s");
  EXPECT_EQ(out.SessionId, "x");
  // An empty response must still be written with an empty list and an empty session id, not with
  // the keys left out or a null.
  EXPECT_EQ(klogResponseJson(formatKlogResponse({})), R"({"Items":[],"SessionId":""})");
}

}  // namespace
}  // namespace agent::grpc
