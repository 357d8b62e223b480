/*
 * Drives a TransferClient against a FakeServer and a FakeDiscovery, then checks three things
 * together: what the caller gets back, what the server received, and what the log and counters
 * recorded. A test sets the address through the config or the name service, may install an
 * onUpdate handler to shape the answer, and only then calls the client. The fixture's tests share
 * one set of collaborators, so a second SetConfig or discovery_.Set inside a test changes what the
 * next call does. The parameterized part runs one table of cases through both upload methods,
 * whose result objects differ in keys and messages.
 */
#include "grpc/transfer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <thread>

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

// The log tests search the whole log for this text, so it has to be something no log line would
// contain by coincidence.
constexpr char kToken[] = "Zq7Tok3nXy";

// Values are i + 0.5, so batch(3) carries 0.5, 1.5 and 2.5 and a test can tell the entries apart
// by value; metric, endpoint and timestamp are the same in each. batch(0) gives an empty vector.
std::vector<MetricValuePtr> batch(int n) {
  std::vector<MetricValuePtr> values;
  for (int i = 0; i < n; ++i) {
    auto v = std::make_shared<MetricValue>();
    v->set_metric("cpu.idle");
    v->set_endpoint("10.1.2.3");
    v->set_value(i + 0.5);
    v->set_timestamp(1700000000);
    v->set_metrictype("gauge");
    v->set_frequency(10);
    values.push_back(v);
  }
  return values;
}

// Builds a request as a third party would push it. The ip is left unset and the session is empty
// unless given, which lets the tests see what the upload fills in by itself.
orvane3::TransferRequest pushed(int n, const std::string& token, const std::string& session = "") {
  orvane3::TransferRequest req;
  req.set_token(token);
  req.set_sessionid(session);
  for (const auto& v : batch(n)) {
    *req.add_metricvalues() = *v;
  }
  return req;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The needle should not be empty, since an empty one matches at every position.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Accepts lower-case hex only, with dashes at 8, 13, 18 and 23, the version digit 4 at index 14
// and a variant digit of 8, 9, a or b at index 19.
bool isUuidV4(const std::string& s) {
  static const std::string hex = "0123456789abcdef";
  // The size is tested first, so the fixed indexes here and below stay inside the string.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23 && hex.find(s[i]) == std::string::npos) {
      return false;
    }
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// Member order matters: pool_ is built from config_ and discovery_, and client_ from those plus
// pool_, stats_ and gauges_, so the things they are built from must be declared above them.
// Destruction runs in reverse, which ends the client before the pool and the pool before the
// server.
class TransferTest : public ::testing::Test {
 protected:
  // Runs after client_ has been constructed, so the client has to read the config when it is
  // called and not when it is built. The configured address is server_, which spares Update the
  // name service; tests that need the lookup set an empty address again.
  void SetUp() override { testing::SetConfig(config_, "10.1.2.3", server_.addr(), kToken); }

  LogReader logs_;
  config::Source config_;
  FakeDiscovery discovery_;
  FakeServer server_;
  metrics::Stats stats_;
  metrics::Gauges gauges_;
  GrpcCache pool_{config_, discovery_.Lookups()};
  TransferClient client_{config_, pool_, discovery_.Lookups(), stats_, gauges_};
};

TEST_F(TransferTest, EmptyBatchIsDoneWithoutAnyCall) {
  // With no address configured a lookup would be needed, so the empty Asked() list below shows
  // that the empty batch returns before the address is even resolved.
  testing::SetConfig(config_, "10.1.2.3", "", kToken);
  // Counters are compared with a reading taken beforehand, so the checks hold whatever value they
  // start from.
  const int64_t success = stats_.TransferSuccessNum, created = stats_.TransferCreateGrpcConnections;
  EXPECT_TRUE(client_.Update({}, 0).ok());
  EXPECT_EQ(stats_.TransferSuccessNum, success);
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, created);
  EXPECT_TRUE(discovery_.Asked().empty());
  EXPECT_EQ(server_.calls(), 0u);
  EXPECT_EQ(logs_.Text().find("[grpc][Update]"), std::string::npos);
}

TEST_F(TransferTest, UpdateSendsTheBatchAndCountsIt) {
  // Answers with the number of values received, so the total agrees with what was sent.
  server_.onUpdate = [](const orvane3::TransferRequest& req, orvane3::TransferResponse* rsp) {
    rsp->set_total(req.metricvalues_size());
    rsp->set_latency(42);
    return ::grpc::Status::OK;
  };
  const int64_t success = stats_.TransferSuccessNum, created = stats_.TransferCreateGrpcConnections;
  // Starts the maximum at zero, so that the 42 expected below can only come from these two calls.
  stats_.TransferMaxLatency = 0;
  ASSERT_TRUE(client_.Update(batch(3), 0).ok());
  ASSERT_TRUE(client_.Update(batch(2), 0).ok());

  const auto updates = server_.updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].ip(), "10.1.2.3");
  EXPECT_EQ(updates[0].token(), kToken);
  ASSERT_EQ(updates[0].metricvalues_size(), 3);
  // Index 2 of batch(3) is 2 + 0.5, which shows that order and value survive the trip.
  EXPECT_EQ(updates[0].metricvalues(2).value(), 2.5);
  // The counter goes up by values and not by calls: 3 + 2 = 5.
  EXPECT_EQ(stats_.TransferSuccessNum - success, 5);
  EXPECT_EQ(stats_.TransferCurrentLatency, 42);
  EXPECT_EQ(stats_.TransferMaxLatency, 42);
  // One connection, created once and reused.
  EXPECT_EQ(stats_.TransferCreateGrpcConnections - created, 1);
  // The gauge is compared with the running total in stats_, not with the difference used above.
  EXPECT_EQ(gauges_.TransferConnCreateNums().Add({{"connections", "TransferCreate"}}).Value(),
            static_cast<double>(stats_.TransferCreateGrpcConnections));
  // The connection stays in the pool after the calls have ended, which is what lets the second
  // Update reuse it.
  EXPECT_EQ(pool_.GetConnNums().at(server_.addr()), 1);
  EXPECT_TRUE(discovery_.Asked().empty());  // transfer.addr is set
}

// The second argument of Update is the attempt number. Sending the same values again as attempts 1
// and 2 must still produce a new id each time, so an id marks one call and not one batch.
TEST_F(TransferTest, EveryAttemptCarriesANewSessionId) {
  const auto values = batch(1);
  ASSERT_TRUE(client_.Update(values, 0).ok());
  ASSERT_TRUE(client_.Update(values, 1).ok());
  ASSERT_TRUE(client_.Update(values, 2).ok());
  // The gray copy finds its address under this name. Pointing it at the same server puts its
  // request into server_.updates() along with the three from Update.
  discovery_.Set("transfergray", {server_.addr()});
  ASSERT_TRUE(client_.UpdateGary(values).ok());
  ASSERT_TRUE(client_.StringUpdate({orvane3::TransferStringRequest_MetricValue()}).ok());

  std::set<std::string> ids;
  for (const auto& req : server_.updates()) {
    EXPECT_TRUE(isUuidV4(req.sessionid())) << req.sessionid();
    ids.insert(req.sessionid());
  }
  ids.insert(server_.stringUpdates().at(0).sessionid());
  // Three Update calls, one UpdateGary and one StringUpdate make 5 requests; a repeated id would
  // leave the set smaller.
  EXPECT_EQ(ids.size(), 5u);
}

// Retries come first, while the log has no request line yet; the calls that do log one follow.
// Doing it the other way round would make the count of zero impossible to check.
TEST_F(TransferTest, OnlyTheFirstAttemptLogsTheRequestAndNoLineHoldsTheToken) {
  ASSERT_TRUE(client_.Update(batch(1), 1).ok());
  ASSERT_TRUE(client_.Update(batch(1), 2).ok());
  std::string text = logs_.Text();
  EXPECT_EQ(count(text, "[grpc][Update] request to transfer:"), 0);
  // Response lines are written for retries too, one for each of the two calls.
  EXPECT_EQ(count(text, "[grpc][Update] response from transfer: " + server_.addr() + ",body: {\"Total\":1,"), 2);

  ASSERT_TRUE(client_.Update(batch(1), 0).ok());
  discovery_.Set("transfergray", {server_.addr()});
  ASSERT_TRUE(client_.UpdateGary(batch(1)).ok());
  ASSERT_TRUE(client_.StringUpdate({orvane3::TransferStringRequest_MetricValue()}).ok());
  // One request object serves both uploads. The first fills in its missing ip and session, so the
  // second sends the values already there.
  auto req = pushed(1, kToken);
  ASSERT_TRUE(client_.ThirdPartUpload(req, 0).first.ok());
  ASSERT_TRUE(client_.ThirdPartGaryUpload(req, 0).first.ok());

  text = logs_.Text();
  // Three Update calls have been made by now, as attempts 1, 2 and 0, and only attempt 0 adds a
  // request line.
  EXPECT_EQ(count(text, "[grpc][Update] request to transfer: " + server_.addr() + ",body: "), 1);
  EXPECT_EQ(count(text, "[grpc][UpdateGary] request to transfer: "), 1);
  EXPECT_EQ(count(text, "[grpc][StringUpdate] request to transfer: "), 1);
  // The log tag of ThirdPartUpload reads ThirdPartUpdate, unlike that of the gray upload, which
  // matches its method name. Anything that searches the log has to use the tag as written.
  EXPECT_EQ(count(text, "[grpc][ThirdPartUpdate] request to transfer: "), 1);
  EXPECT_EQ(count(text, "[grpc][ThirdPartGaryUpload] request to transfer: "), 1);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  // The token still went out, and the logged copies did not strip it from the request.
  for (const auto& sent : server_.updates()) {
    EXPECT_EQ(sent.token(), kToken);
  }
  EXPECT_EQ(server_.stringUpdates().at(0).token(), kToken);
}

// An empty configured address sends Update to the name service under "transferns". Until that name
// has an address the call fails, and the failure is not remembered: the first call after the name
// is set succeeds.
TEST_F(TransferTest, NameServiceGivesTheAddressWhenNoneIsConfigured) {
  testing::SetConfig(config_, "10.1.2.3", "", kToken);
  EXPECT_FALSE(client_.Update(batch(1), 0).ok());
  EXPECT_NE(logs_.Text().find("[grpc][Update] get transfer addr from zk failed:"), std::string::npos);
  // The caller gets the bare message, while the log line puts the method tag before it and a colon
  // after it.
  EXPECT_EQ(client_.Update(batch(1), 0).error().message, "get transfer addr from zk failed");

  discovery_.Set("transferns", {server_.addr()});
  ASSERT_TRUE(client_.Update(batch(1), 0).ok());
  // The two failed calls never reached the server, so only the third is recorded.
  EXPECT_EQ(server_.updates().size(), 1u);
}

// SetUp has configured server_ as the transfer address, yet the gray copy ignores it and goes to
// whatever "transfergray" resolves to. A second server makes the difference visible.
TEST_F(TransferTest, GrayAlwaysAsksTheNameService) {
  FakeServer gray;
  // The returned text names UpdateGary, whereas the log line checked next says "transfer addr";
  // the two strings differ and are matched separately.
  EXPECT_EQ(client_.UpdateGary(batch(1)).error().message, "get UpdateGary addr from zk failed");
  EXPECT_NE(logs_.Text().find("[grpc][UpdateGary] get transfer addr from zk failed:"), std::string::npos);

  discovery_.Set("transfergray", {gray.addr()});
  ASSERT_TRUE(client_.UpdateGary(batch(2)).ok());
  // Two entries, because the lookup that found nothing is recorded as well, and the gray path
  // looks the name up again for its next call.
  EXPECT_EQ(discovery_.Asked(), (std::vector<std::string>{"transfergray", "transfergray"}));
  ASSERT_EQ(gray.updates().size(), 1u);
  EXPECT_EQ(gray.updates()[0].metricvalues_size(), 2);
  EXPECT_EQ(server_.calls(), 0u);
  EXPECT_TRUE(pool_.GetConnNums().empty());  // one-shot connection

  // No empty-batch shortcut for the gray copy.
  ASSERT_TRUE(client_.UpdateGary({}).ok());
  // The empty batch went out as a real request, whereas Update answers an empty batch without a
  // call.
  EXPECT_EQ(gray.updates().size(), 2u);
}

// The first call leaves an idle connection to server_ in the pool. When the name then resolves to
// other, Update still takes the idle connection, so a changed address has no effect while one is
// available.
TEST_F(TransferTest, IdlePooledConnectionToAnotherServerIsUsed) {
  FakeServer other;
  testing::SetConfig(config_, "10.1.2.3", "", kToken);
  discovery_.Set("transferns", {server_.addr()});
  ASSERT_TRUE(client_.Update(batch(1), 0).ok());
  discovery_.Set("transferns", {other.addr()});
  ASSERT_TRUE(client_.Update(batch(1), 0).ok());
  EXPECT_EQ(server_.updates().size(), 2u);
  EXPECT_EQ(other.calls(), 0u);
  // The response line names the server the connection leads to, not the address looked up last;
  // otherwise the second line would show other.
  EXPECT_EQ(count(logs_.Text(), "[grpc][Update] response from transfer: " + server_.addr()), 2);
}

// A status returned by the server is a failed call, not a broken connection: the error goes to
// both the caller and the log, no values are counted as sent, and the pool still holds the one
// connection.
TEST_F(TransferTest, FailedCallIsLoggedReturnedAndTheConnectionKept) {
  server_.onUpdate = [](const orvane3::TransferRequest&, orvane3::TransferResponse*) {
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "overloaded");
  };
  const int64_t success = stats_.TransferSuccessNum;
  Status st = client_.Update(batch(2), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "rpc error: code = Unavailable desc = overloaded");
  EXPECT_NE(logs_.Text().find("[grpc][Update] sender to transfer: " + server_.addr() +
                              " failed: rpc error: code = Unavailable desc = overloaded"),
            std::string::npos);
  EXPECT_EQ(stats_.TransferSuccessNum, success);
  EXPECT_EQ(pool_.GetConnNums().at(server_.addr()), 1);
}

TEST_F(TransferTest, StalledServerRunsIntoTheDeadline) {
  testing::SetConfig(config_, "10.1.2.3", server_.addr(), kToken, /*timeout=*/1);
  // The answer waits until the call has ended, so it can never beat the
  // deadline, however the host schedules either side.
  auto callEnded = std::make_shared<std::promise<void>>();
  // The handler must be copyable to be stored in a std::function, and a plain std::future is not;
  // a shared_future can be captured by value.
  std::shared_future<void> ended = callEnded->get_future().share();
  server_.onUpdate = [ended](const orvane3::TransferRequest&, orvane3::TransferResponse*) {
    // The wait is bounded, so a promise that is never fulfilled cannot hang the server for good.
    ended.wait_for(std::chrono::seconds(120));
    return ::grpc::Status::OK;
  };
  Status st = client_.Update(batch(1), 0);
  // Set only after Update has returned. Done earlier, the handler could answer in time and the
  // call would succeed.
  callEnded->set_value();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("DeadlineExceeded"), std::string::npos);
}

// The message holds a real newline and real quotes. The raw string expected below holds a
// backslash followed by n and backslashed quotes, so a server's text cannot split a log line or
// end the JSON string early.
TEST_F(TransferTest, ServerTextsAreEscapedInTheResponseLine) {
  server_.onUpdate = [](const orvane3::TransferRequest&, orvane3::TransferResponse* rsp) {
    rsp->set_message("line1\n\"quoted\"");
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(client_.Update(batch(1), 0).ok());
  EXPECT_NE(logs_.Text().find(R"("Message":"line1\n\"quoted\"")"), std::string::npos);
}

TEST_F(TransferTest, StringUpdateSendsTextValuesAndLogsTheirJson) {
  orvane3::TransferStringRequest_MetricValue v;
  v.set_metric("app.state");
  v.set_endpoint("host1");
  v.set_value("running");
  v.set_timestamp(1700000000);
  ASSERT_TRUE(client_.StringUpdate({v}).ok());
  ASSERT_EQ(server_.stringUpdates().size(), 1u);
  EXPECT_EQ(server_.stringUpdates()[0].metricvalues(0).value(), "running");
  const std::string text = logs_.Text();
  // The match starts at "ip" because the session id before it differs from run to run. The unset
  // tags still appear as an empty string, and the token has no key in this JSON.
  EXPECT_NE(text.find(R"("ip":"10.1.2.3","metricvalues":[{"metric":"app.state","endpoint":"host1","tags":"",)"
                      R"("value":"running","timestamp":1700000000}]})"),
            std::string::npos);
  EXPECT_NE(text.find("[grpc][StringUpdate] response from transfer: " + server_.addr() + ",body: {\"Total\":1,"),
            std::string::npos);

  // With the server gone the same address no longer answers, which gives the failure line for text
  // values; the short timeout bounds how long the call may take.
  server_.Stop();
  testing::SetConfig(config_, "10.1.2.3", server_.addr(), kToken, /*timeout=*/1);
  EXPECT_FALSE(client_.StringUpdate({v}).ok());
  EXPECT_NE(logs_.Text().find("[grpc][StringUpdate] sender to transfer: " + server_.addr() + " failed: "),
            std::string::npos);
}

// The token is set but must not show up in the formatted text, and an empty list is written as []
// instead of being dropped.
TEST(TransferFormatTest, EmptyStringRequestListsNoValues) {
  orvane3::TransferStringRequest req;
  req.set_sessionid("s");
  req.set_token("secret");
  EXPECT_EQ(formatTransferStringRequest(req), R"({"sessionid":"s","ip":"","metricvalues":[]})");
}

// Fields left at zero or empty are still written, in this fixed order, so a reader of the log can
// rely on every key.
TEST(TransferFormatTest, ResponseKeysAreAlwaysPresent) {
  EXPECT_EQ(formatTransferResponse({}), R"({"Total":0,"Invalid":0,"Latency":0,"Message":"","SessionId":""})");
}

// ThirdPartUpload and ThirdPartGaryUpload result objects.

struct UploadCase {
  // Becomes part of the test's name through the lambda at the end of the table, so it must be
  // unique and made of letters and digits only.
  std::string name;
  // Number of values pushed. It is independent of total, so a case can let the server report a
  // different count from what it was sent.
  int values;
  std::string token;
  std::string transferAddr;  // "server" for the fake server
  ::grpc::Status status;
  int64_t total;
  int64_t invalid;
  // Expected of both uploads; their statuses agree in each case even where their result objects
  // differ.
  bool ok;
  UploadResult primary;  // without "SessionId"
  UploadResult gray;     // without "SessionID"
};

// Takes over the fixture's server, client and counters, fresh for each case of the table.
class UploadTest : public TransferTest, public ::testing::WithParamInterface<UploadCase> {};

// Runs the same case through the primary and the gray upload. The results are compared as whole
// maps, so a key too many fails the test just like a missing or wrong one.
TEST_P(UploadTest, ResultObject) {
  const UploadCase& c = GetParam();
  // The table cannot hold the fake server's address, which exists only once the fixture does, so
  // the word "server" is replaced here.
  const std::string addr = c.transferAddr == "server" ? server_.addr() : c.transferAddr;
  testing::SetConfig(config_, "10.1.2.3", addr, kToken);
  // The gray name is set only when the primary has an address, so that the NoAddress case fails
  // for both.
  if (c.transferAddr == "server") {
    discovery_.Set("transfergray", {server_.addr()});
  }
  server_.onUpdate = [c](const orvane3::TransferRequest&, orvane3::TransferResponse* rsp) {
    rsp->set_total(c.total);
    rsp->set_invalid(c.invalid);
    return c.status;
  };

  // Each upload gets its own request, because the client may fill in fields of the one it is
  // handed.
  auto req = pushed(c.values, c.token, "given-session");
  auto [st, result] = client_.ThirdPartUpload(req, 0);
  EXPECT_EQ(st.ok(), c.ok);
  UploadResult want = c.primary;
  // The key is spelled SessionId for the primary and SessionID for the gray result, so neither
  // expectation can be reused for the other.
  want["SessionId"] = std::string("given-session");
  EXPECT_EQ(result, want);

  auto grayReq = pushed(c.values, c.token, "given-session");
  auto [grayStatus, grayResult] = client_.ThirdPartGaryUpload(grayReq, 0);
  EXPECT_EQ(grayStatus.ok(), c.ok);
  UploadResult wantGray = c.gray;
  wantGray["SessionID"] = std::string("given-session");
  EXPECT_EQ(grayResult, wantGray);
}

const ::grpc::Status kOk = ::grpc::Status::OK;
// Surfaces in the results as "rpc error: code = Internal desc = boom".
const ::grpc::Status kRefused(::grpc::StatusCode::INTERNAL, "boom");

// Total is the number of values sent, and Valid is that number minus the server's invalid count,
// not below zero: SomeRejected sends 3 with 1 invalid and gives 2 although the server says 7, and
// MoreRejectedThanSent turns 2 - 5 into 0. An upload fails once nothing is valid, but an empty
// batch counts as success while still carrying a RetCode. Only the primary has RetCode, and it
// leaves it out when some values were accepted. The gray result omits Valid whenever that would be
// zero.
INSTANTIATE_TEST_SUITE_P(
    Codes, UploadTest,
    ::testing::Values(UploadCase{"EmptyBatch",
                                 0,
                                 kToken,
                                 "server",
                                 kOk,
                                 0,
                                 0,
                                 true,
                                 {{"Total", int64_t{0}},
                                  {"Valid", int64_t{0}},
                                  {"Message", std::string("empty point")},
                                  {"RetCode", int64_t{110104}}},
                                 {{"Total", int64_t{0}}, {"Invalid", int64_t{0}}}},
                      UploadCase{"NoAddress",
                                 2,
                                 kToken,
                                 "",
                                 kOk,
                                 0,
                                 0,
                                 false,
                                 {{"Total", int64_t{2}},
                                  {"Valid", int64_t{0}},
                                  {"Message", std::string("get transfer addr from zk failed")},
                                  {"RetCode", int64_t{110105}}},
                                 {{"Total", int64_t{2}},
                                  {"Invalid", int64_t{0}},
                                  {"Message", std::string("get transfer addr from zk failed")}}},
                      UploadCase{"EmptyToken",
                                 2,
                                 "",
                                 "server",
                                 kOk,
                                 0,
                                 0,
                                 false,
                                 {{"Total", int64_t{2}},
                                  {"Valid", int64_t{0}},
                                  {"Message", std::string("Third part request token is empty")},
                                  {"RetCode", int64_t{110107}}},
                                 {{"Total", int64_t{2}},
                                  {"Invalid", int64_t{0}},
                                  {"Message", std::string("Third part request token is empty")}}},
                      UploadCase{"CallFails",
                                 2,
                                 kToken,
                                 "server",
                                 kRefused,
                                 0,
                                 0,
                                 false,
                                 {{"Total", int64_t{2}},
                                  {"Valid", int64_t{0}},
                                  {"Message", std::string("rpc error: code = Internal desc = boom")},
                                  {"RetCode", int64_t{110108}}},
                                 {{"Total", int64_t{2}},
                                  {"Invalid", int64_t{0}},
                                  {"Message", std::string("rpc error: code = Internal desc = boom")}}},
                      UploadCase{"AllAccepted",
                                 3,
                                 kToken,
                                 "server",
                                 kOk,
                                 3,
                                 0,
                                 true,
                                 {{"Total", int64_t{3}}, {"Valid", int64_t{3}}},
                                 {{"Total", int64_t{3}}, {"Invalid", int64_t{0}}, {"Valid", int64_t{3}}}},
                      UploadCase{"SomeRejected",
                                 3,
                                 kToken,
                                 "server",
                                 kOk,
                                 7,
                                 1,
                                 true,
                                 {{"Total", int64_t{3}},
                                  {"Valid", int64_t{2}},
                                  {"Invalid", int64_t{1}},
                                  {"Message", std::string("points total:7,invalid num:1")}},
                                 {{"Total", int64_t{3}},
                                  {"Valid", int64_t{2}},
                                  {"Invalid", int64_t{1}},
                                  {"Message", std::string("points total:7,invalid num:1")}}},
                      // The primary's message counts the values sent, the gray one the server's total.
                      UploadCase{"AllRejected",
                                 3,
                                 kToken,
                                 "server",
                                 kOk,
                                 7,
                                 3,
                                 false,
                                 {{"Total", int64_t{3}},
                                  {"Valid", int64_t{0}},
                                  {"Invalid", int64_t{3}},
                                  {"Message", std::string("points total:3,invalid num:3")},
                                  {"RetCode", int64_t{110109}}},
                                 {{"Total", int64_t{3}},
                                  {"Invalid", int64_t{3}},
                                  {"Message", std::string("points total:7,invalid num:3")}}},
                      // A server that rejects more than it was sent has rejected everything.
                      UploadCase{"MoreRejectedThanSent",
                                 2,
                                 kToken,
                                 "server",
                                 kOk,
                                 2,
                                 5,
                                 false,
                                 {{"Total", int64_t{2}},
                                  {"Valid", int64_t{0}},
                                  {"Invalid", int64_t{5}},
                                  {"Message", std::string("points total:2,invalid num:5")},
                                  {"RetCode", int64_t{110109}}},
                                 {{"Total", int64_t{2}},
                                  {"Invalid", int64_t{5}},
                                  {"Message", std::string("points total:2,invalid num:5")}}}),
    [](const auto& info) { return info.param.name; });

// An address without a port cannot be dialled. That has its own code, apart from 110105 for no
// address at all and 110108 for a call that fails.
TEST_F(TransferTest, UploadThatCannotDialAnswers110106) {
  testing::SetConfig(config_, "10.1.2.3", "no-port", kToken);
  auto req = pushed(1, kToken);
  auto [st, result] = client_.ThirdPartUpload(req, 0);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(std::get<int64_t>(result.at("RetCode")), 110106);
  EXPECT_NE(logs_.Text().find("[grpc][ThirdPartUpdate] connection to transfer no-port failed: "), std::string::npos);
}

TEST_F(TransferTest, UploadFillsIpAndSessionButAnswersTheSessionAsReceived) {
  auto req = pushed(2, "pusher-token");
  const int64_t success = stats_.ThirdPartSuccessNum;
  auto [st, result] = client_.ThirdPartUpload(req, 0);
  ASSERT_TRUE(st.ok());
  // The answer repeats the session the pusher sent, here an empty one, and not the id generated
  // for the call.
  EXPECT_EQ(std::get<std::string>(result.at("SessionId")), "");
  const auto sent = server_.updates().at(0);
  EXPECT_TRUE(isUuidV4(sent.sessionid()));
  EXPECT_EQ(sent.ip(), "10.1.2.3");
  // The pusher's own token is passed on; the configured kToken does not replace it.
  EXPECT_EQ(sent.token(), "pusher-token");
  EXPECT_EQ(req.sessionid(), sent.sessionid());  // filled in place
  EXPECT_EQ(stats_.ThirdPartSuccessNum - success, 2);

  // This request brings its own ip and session, and both must arrive unchanged: only empty fields
  // are filled in.
  auto own = pushed(1, "pusher-token", "s-1");
  own.set_ip("192.168.101.7");
  ASSERT_TRUE(client_.ThirdPartUpload(own, 0).first.ok());
  EXPECT_EQ(server_.updates().at(1).ip(), "192.168.101.7");
  EXPECT_EQ(server_.updates().at(1).sessionid(), "s-1");
  EXPECT_EQ(logs_.Text().find("pusher-token"), std::string::npos);
}

// The token is checked before anything is sent, so the server sees no call even though its address
// is configured.
TEST_F(TransferTest, UploadWithEmptyTokenMakesNoCall) {
  auto req = pushed(1, "");
  EXPECT_FALSE(client_.ThirdPartUpload(req, 0).first.ok());
  EXPECT_EQ(server_.calls(), 0u);
  EXPECT_NE(logs_.Text().find("[grpc][ThirdPartUpdate] Third part request token is empty"), std::string::npos);
}

// Of 5 values 2 are rejected, so both uploads still succeed. Primary and gray keep separate
// counters: each ends at 2, where a shared one would show 4. The values are compared directly,
// which relies on the fixture's stats_ starting at zero.
TEST_F(TransferTest, UploadCountsRejectedValues) {
  server_.onUpdate = [](const orvane3::TransferRequest& req, orvane3::TransferResponse* rsp) {
    rsp->set_total(req.metricvalues_size());
    rsp->set_invalid(2);
    rsp->set_latency(9);
    return ::grpc::Status::OK;
  };
  discovery_.Set("transfergray", {server_.addr()});
  auto req = pushed(5, kToken);
  ASSERT_TRUE(client_.ThirdPartUpload(req, 0).first.ok());
  ASSERT_TRUE(client_.ThirdPartGaryUpload(req, 0).first.ok());
  EXPECT_EQ(stats_.ThirdPartInvalidPoints, 2);
  EXPECT_EQ(stats_.ThirdPartGrayInvalidPoints, 2);
  EXPECT_EQ(stats_.ThirdPartCurrentLatency, 9);
  EXPECT_EQ(stats_.ThirdPartGrayCurrentLatency, 9);
}

// Attempt 1 drops the request line for both uploads, while each still logs its response, which
// makes two.
TEST_F(TransferTest, UploadRetryWritesNoRequestLine) {
  discovery_.Set("transfergray", {server_.addr()});
  auto req = pushed(1, kToken);
  ASSERT_TRUE(client_.ThirdPartUpload(req, 1).first.ok());
  ASSERT_TRUE(client_.ThirdPartGaryUpload(req, 1).first.ok());
  const std::string text = logs_.Text();
  EXPECT_EQ(text.find("request to transfer"), std::string::npos);
  EXPECT_EQ(count(text, "response from transfer"), 2);
}

}  // namespace
}  // namespace agent::grpc
