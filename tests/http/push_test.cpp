/*
 * Posts bodies to the update and upload routes over real HTTP and checks the answer together with
 * what it left behind: calls at the fake transfer servers, failure counters and log lines. Each
 * test gets a fresh environment and server, and the routes, the transfer client and the assertions
 * all work on that one environment. The loops over cases reuse it from row to row, so they read
 * the counts before a request and compare differences. A gray cluster, once enabled, stays on for
 * the rest of its test. The last test writes to a raw socket to announce a body it never sends.
 */
#include "http/push.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "push_env.h"

namespace agent::http {
namespace {

using testing::LoopbackServer;
using testing::PushEnv;

// The push routes behind the shared preparation, with a 1 MiB body bound.
class PushTest : public ::testing::Test {
 protected:
  // The result holds pointers into env_, so env_ has to outlive every server whose routes were
  // registered with it.
  PushDeps deps() { return PushDeps{.config = &env_.config, .stats = &env_.stats, .transfer = &env_.transfer}; }

  // The routes as the API serves them, with a 1 MiB body bound.
  std::function<void(Router&)> pushRoutes() {
    // The server's constructor calls this at once, so env_ must already be built by then.
    return [this](Router& r) { RegisterPushRoutes(r, deps()); };
  }
  // The bound is 1 << 20 = 1048576 bytes. The answers for larger bodies are handed to the server
  // itself, because a route's handler is not given a body that was not read.
  ServerOptions pushOptions() { return ServerOptions{std::size_t{1} << 20, PushOversizeAnswers(deps())}; }

  httplib::Result Post(const std::string& path, const std::string& body) {
    // Every call makes a new client, so no connection or its state carries over from one request
    // to the next. The result is false when no answer came and must be checked before it is
    // dereferenced.
    return server_.Client().Post(path.c_str(), body, "application/json");
  }

  // Must stay declared before server_. Members are built in this order and destroyed in reverse,
  // so the environment exists before the routes take pointers to it, and the server's thread is
  // joined before the environment goes.
  PushEnv env_;
  LoopbackServer server_{pushRoutes(), pushOptions()};
};

// ---- /api/update ----

TEST_F(PushTest, UpdateAnswersEveryKindOfBody) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    // The two kinds of record travel in different calls to the transfer server, so each has its
    // own expected count.
    size_t numericCalls;
    size_t textualCalls;
  };
  // The first text answers a body that fits neither form, the second a body whose records mix the
  // two, and the third a decoded record without a metric or an endpoint.
  const std::string notFloat = "value type is not float64 or string";
  const std::string notUnique = "value type is not unique,valid is float64 or string";
  const std::string nullMetric = "metric and endpoint is null";
  // A body is taken whole or not at all: with an empty endpoint in the last of two records, the
  // valid first one is not sent either. An empty list is a success that makes no call.
  const Case cases[] = {
      {"numeric", R"([{"Metric":"a.b","Endpoint":"h","Value":1.5},{"Metric":"c","Endpoint":"h","Value":2}])", 200,
       "success", 1, 0},
      {"textual", R"([{"Metric":"a","Endpoint":"h","Value":"up"},{"Metric":"b","Endpoint":"h","Value":"1"}])", 200,
       "success", 0, 1},
      {"keys in any letter case, unknown keys ignored",
       R"([{"metric":"a","ENDPOINT":"h","vAlUe":3,"Extra":{"x":[1]}}])", 200, "success", 1, 0},
      {"empty list", "[]", 200, "success", 0, 0},
      {"numeric then textual", R"([{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"b","Endpoint":"h","Value":"x"}])",
       400, notUnique, 0, 0},
      {"textual then numeric", R"([{"Metric":"a","Endpoint":"h","Value":"x"},{"Metric":"b","Endpoint":"h","Value":1}])",
       400, notUnique, 0, 0},
      // A textual value that comes first in its record is what fails first;
      // the textual form then refuses the textual time stamp.
      {"textual value before a textual time stamp", R"([{"Metric":"a","Endpoint":"h","Value":"x","Timestamp":"1"}])",
       400, notUnique, 0, 0},
      {"textual time stamp before a textual value", R"([{"Metric":"a","Endpoint":"h","Timestamp":"1","Value":"x"}])",
       400, notFloat, 0, 0},
      {"numeric with a textual time stamp", R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":"1700000000"}])",
       400, notFloat, 0, 0},
      {"fractional time stamp", R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":1.5}])", 400, notFloat, 0, 0},
      {"boolean value", R"([{"Metric":"a","Endpoint":"h","Value":true}])", 400, notFloat, 0, 0},
      {"empty body", "", 400, notFloat, 0, 0},
      {"not JSON", "metric=a value=1", 400, notFloat, 0, 0},
      {"truncated JSON", R"([{"Metric":"a")", 400, notFloat, 0, 0},
      {"one object, not a list", R"({"Metric":"a","Endpoint":"h","Value":1})", 400, notFloat, 0, 0},
      {"list of numbers", "[1,2]", 400, notFloat, 0, 0},
      {"trailing text after the list", R"([{"Metric":"a","Endpoint":"h","Value":1}],"x")", 400, notFloat, 0, 0},
      {"empty endpoint in the last record",
       R"([{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"b","Endpoint":"","Value":2}])", 400, nullMetric, 0, 0},
      {"missing metric, textual", R"([{"Endpoint":"h","Value":"x"}])", 400, nullMetric, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake servers keep the calls of earlier rows, so the counts before the request are
    // subtracted from those after it.
    const size_t numeric = env_.transferServer.updates().size();
    const size_t textual = env_.transferServer.stringUpdates().size();
    auto res = Post("/api/update", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
    EXPECT_EQ(env_.transferServer.updates().size() - numeric, c.numericCalls);
    EXPECT_EQ(env_.transferServer.stringUpdates().size() - textual, c.textualCalls);
  }
}

TEST_F(PushTest, UpdatePassesRecordsOnAsDecoded) {
  auto res = Post("/api/update", R"([{"Metric":"app.qps","Endpoint":"web-1","Tags":"a=b","Value":12.25,)"
                                 R"("Timestamp":1700000000,"MetricType":"counter","Frequency":30}])");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto sent = env_.transferServer.updates().at(0);
  // The pusher's body has no address; the agent puts in its own from the configuration.
  EXPECT_EQ(sent.ip(), testing::kAgentIp);
  ASSERT_EQ(sent.metricvalues_size(), 1);
  const auto& v = sent.metricvalues(0);
  EXPECT_EQ(v.metric(), "app.qps");
  EXPECT_EQ(v.endpoint(), "web-1");
  EXPECT_EQ(v.tags(), "a=b");
  EXPECT_EQ(v.value(), 12.25);
  EXPECT_EQ(v.timestamp(), 1700000000);
  EXPECT_EQ(v.metrictype(), "counter");
  EXPECT_EQ(v.frequency(), 30);

  // Nothing is filled in for the pusher.
  ASSERT_EQ(Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":"up"}])")->status, 200);
  // The record named neither a time stamp nor tags, so they must arrive as 0 and empty, not as the
  // time of arrival or some default.
  const auto text = env_.transferServer.stringUpdates().at(0).metricvalues(0);
  EXPECT_EQ(text.value(), "up");
  EXPECT_EQ(text.timestamp(), 0);
  EXPECT_EQ(text.tags(), "");
}

// The rejected body is written to the log in full after the reason, which is how a bad pusher can
// be found from the agent's side.
TEST_F(PushTest, UpdateLogsTheBodiesItCannotDecode) {
  Post("/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"b","Endpoint":"h","Value":"x"}])");
  Post("/api/update", "nonsense");
  EXPECT_TRUE(env_.logs.Contains(
      R"([http][Update] value type is not unique [{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"b","Endpoint":"h","Value":"x"}])"));
  // The wording differs from the answer to the same body, which says float64; the two texts are
  // separate and each is compared exactly.
  EXPECT_TRUE(env_.logs.Contains("[http][Update] value type is not int64 or string nonsense"));
}

TEST_F(PushTest, UpdateCopiesNumericValuesToTheGrayClusterOnly) {
  const std::string numeric = R"([{"Metric":"a","Endpoint":"h","Value":1}])";
  const std::string textual = R"([{"Metric":"a","Endpoint":"h","Value":"x"}])";

  // Without a gray cluster nothing goes there.
  ASSERT_EQ(Post("/api/update", numeric)->status, 200);
  EXPECT_EQ(env_.grayServer.calls(), 0u);

  env_.EnableGray();
  ASSERT_EQ(Post("/api/update", numeric)->status, 200);
  // With a gray cluster set, one numeric push makes a call to each cluster.
  EXPECT_EQ(env_.grayServer.updates().size(), 1u);
  ASSERT_EQ(Post("/api/update", textual)->status, 200);
  // The total is still the 1 from the numeric push, so the textual records went to the primary
  // cluster alone.
  EXPECT_EQ(env_.grayServer.calls(), 1u);
}

TEST_F(PushTest, UpdateAnswersAFailedCallWithItsError) {
  env_.EnableGray();
  env_.grayServer.onUpdate = testing::Refuse;
  auto gray = Post("/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1}])");
  ASSERT_TRUE(gray);
  // The primary call comes first and the gray one second, and a failure of either gives 400. That
  // status therefore does not tell the pusher that nothing was delivered.
  EXPECT_EQ(gray->status, 400);
  EXPECT_NE(gray->body.find("transfer down"), std::string::npos) << gray->body;
  // The primary cluster already has the values.
  EXPECT_EQ(env_.transferServer.updates().size(), 1u);

  env_.transferServer.onUpdate = testing::Refuse;
  auto primary = Post("/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1}])");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->status, 400);
  EXPECT_NE(primary->body.find("transfer down"), std::string::npos) << primary->body;
  // This 1 is the refused call from the first half of the test: the fake server records a call
  // even when it answers with an error.
  EXPECT_EQ(env_.grayServer.updates().size(), 1u);  // no gray copy after a primary failure
}

// ---- /api/upload ----

std::string uploadBody(const std::vector<std::string>& records, const std::string& token = testing::kAgentToken) {
  // The token and the records are pasted into the text as they are, so the records must already be
  // JSON and the token must need no escaping. With no records the list comes out as [].
  std::string body = R"({"SessionId":"s-1","Ip":"10.9.9.9","Token":")" + token + R"(","MetricValues":[)";
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}";
}

// A record that passes every check, with one key replaced or added.
std::string record(const std::string& metric = "sys.cpu.usage", const std::string& endpoint = "web-1",
                   int64_t timestamp = 1700000000, const std::string& tags = "a=b") {
  // Building the record as JSON escapes what the cases put in, so "web\n1" travels as a valid
  // string and reaches the endpoint check instead of failing as malformed JSON.
  nlohmann::json j{{"Metric", metric}, {"Endpoint", endpoint}, {"Timestamp", timestamp}, {"Tags", tags}, {"Value", 1}};
  return j.dump();
}

TEST_F(PushTest, UploadChecksEveryRecordInOrder) {
  // Each row gives the records of one request and the single result expected for the whole of it.
  struct Case {
    const char* name;
    std::vector<std::string> records;
    int64_t retCode;  // 0: accepted
    std::string message;
  };
  const std::string nullMetric = "metric or endpoint is null";
  const std::string badEndpoint = "Endpoint contains invalid character, /n or |";
  const std::string badMetric = "metric invalid";
  const std::string badTimestamp = "timestamp invalid, less than or equal zero";
  const std::string badTags = "tags invalid, not in a=b format";
  // A metric needs at least three runs of lower-case letters or digits joined by single dots or
  // underscores: "a1.b2_c3" passes, "cpu.usage" has only two runs. The match covers the whole
  // name, so a line feed at the end fails. Time stamps must be above zero. Tags may be empty;
  // otherwise they need a key, an equals sign and something after it, so "a==" passes and "a="
  // does not. In "a=b,c" the part after the comma is not held to that form.
  const Case cases[] = {
      {"valid", {record()}, 0, "ok"},
      {"three runs with underscores", {record("sys_cpu_usage_x")}, 0, "ok"},
      {"digits and mixed separators", {record("a1.b2_c3")}, 0, "ok"},
      {"no tags", {record("a.b.c", "h", 1, "")}, 0, "ok"},
      {"tags a==", {record("a.b.c", "h", 1, "a==")}, 0, "ok"},
      {"tags a=b,c=d", {record("a.b.c", "h", 1, "a=b,c=d")}, 0, "ok"},
      {"tags a=b,c", {record("a.b.c", "h", 1, "a=b,c")}, 0, "ok"},
      {"empty metric", {record("")}, 110103, nullMetric},
      {"empty endpoint", {record("a.b.c", "")}, 110103, nullMetric},
      {"line feed in endpoint", {record("a.b.c", "web\n1")}, 110110, badEndpoint},
      {"bar in endpoint", {record("a.b.c", "web|1")}, 110110, badEndpoint},
      {"two runs", {record("cpu.usage")}, 110111, badMetric},
      {"capital letter", {record("Sys.cpu.usage")}, 110111, badMetric},
      {"doubled separator", {record("sys..cpu.usage")}, 110111, badMetric},
      {"trailing separator", {record("sys.cpu.usage.")}, 110111, badMetric},
      {"dash", {record("sys.cpu-x.usage")}, 110111, badMetric},
      {"line feed after the name", {record("sys.cpu.usage\n")}, 110111, badMetric},
      {"time stamp 0", {record("a.b.c", "h", 0)}, 110112, badTimestamp},
      {"negative time stamp", {record("a.b.c", "h", -5)}, 110112, badTimestamp},
      {"tags =b", {record("a.b.c", "h", 1, "=b")}, 110113, badTags},
      {"tags a=", {record("a.b.c", "h", 1, "a=")}, 110113, badTags},
      {"tags a:b=c", {record("a.b.c", "h", 1, "a:b=c")}, 110113, badTags},
      {"tags ab", {record("a.b.c", "h", 1, "ab")}, 110113, badTags},
      // Several failures: the first check in the order reports.
      {"empty metric and time stamp 0", {record("", "h", 0)}, 110103, nullMetric},
      {"bad endpoint and bad metric", {record("Cpu", "a|b")}, 110110, badEndpoint},
      {"bad metric and time stamp 0", {record("cpu", "h", 0)}, 110111, badMetric},
      {"time stamp 0 and bad tags", {record("a.b.c", "h", 0, "ab")}, 110112, badTimestamp},
      // The first failing record reports.
      {"second record fails first",
       {record(), record("a.b.c", "h", 1, "ab"), record("a.b.c", "h", 0)},
       110113,
       badTags},
  };
  // The last row shows that records are checked one after another, each through all its checks.
  // The second record fails on its tags and the third on its time stamp; although the time stamp
  // check comes earlier in the order, the answer is 110113 for the second record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t failed = env_.stats.ThirdPartFailedNum;
    const size_t sent = env_.transferServer.updates().size();
    auto res = Post("/api/upload", uploadBody(c.records));
    ASSERT_TRUE(res);
    // The library writes object keys in alphabetical order and without spaces, so the answer can
    // be compared as text. Total is the number of records in the request, also when it is refused.
    const std::string expected = nlohmann::json{
        {"Message", c.message},
        {"RetCode", c.retCode},
        {"SessionId", "s-1"},
        {"Total", c.records.size()}}.dump();
    EXPECT_EQ(res->body, expected);
    EXPECT_EQ(res->status, c.retCode == 0 ? 200 : 400);
    // The counter goes up once per refused request, however many records it held.
    EXPECT_EQ(env_.stats.ThirdPartFailedNum - failed, c.retCode == 0 ? 0 : 1);
    // One failing record keeps the whole request back, including valid records before it.
    EXPECT_EQ(env_.transferServer.updates().size() - sent, c.retCode == 0 ? 1u : 0u);
  }
}

TEST_F(PushTest, UploadForwardsTheRequestAsItCame) {
  ASSERT_EQ(Post("/api/upload", uploadBody({record(), record("a.b.c")}))->status, 200);
  const auto sent = env_.transferServer.updates().at(0);
  EXPECT_EQ(sent.sessionid(), "s-1");
  // The address in the body is passed on, unlike in an update, where the agent sends its own.
  EXPECT_EQ(sent.ip(), "10.9.9.9");
  EXPECT_EQ(sent.token(), testing::kAgentToken);
  ASSERT_EQ(sent.metricvalues_size(), 2);
  EXPECT_EQ(sent.metricvalues(1).metric(), "a.b.c");
}

TEST_F(PushTest, UploadRefusesBodiesThatAreNotATransferRequest) {
  // Nothing was decoded, so unlike the other refusals this answer has no session id and no total.
  const std::string invalid = R"({"Message":"Invalid data Format","RetCode":110102})";
  // The last three are valid JSON with a wrong type inside: an object where the list belongs, a
  // textual value, which this route does not take although an update does, and a number as session
  // id.
  const std::string bodies[] = {
      "",
      "not json",
      "[]",
      R"({"MetricValues":{"Metric":"a.b.c"}})",
      R"({"MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Value":"1"}]})",
      R"({"SessionId":7})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const int64_t failed = env_.stats.ThirdPartFailedNum;
    auto res = Post("/api/upload", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, invalid);
    EXPECT_EQ(env_.stats.ThirdPartFailedNum - failed, 1);
  }
  // One line for each of the six bodies above; a body added there changes this number.
  EXPECT_EQ(env_.logs.Count("[http][Upload] Invalid data Format: "), 6);
  EXPECT_EQ(env_.transferServer.calls(), 0u);
}

TEST_F(PushTest, UploadWithoutValuesIsOkWithoutACall) {
  // Gray is switched on so that the zero below covers both clusters.
  env_.EnableGray();
  auto res = Post("/api/upload", uploadBody({}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":0})");
  EXPECT_EQ(env_.transferServer.calls() + env_.grayServer.calls(), 0u);
}

TEST_F(PushTest, UploadAnswersTheResultOfAFailedCall) {
  struct Case {
    const char* name;
    std::string token;
    bool primaryFails;
    bool grayFails;
    int64_t failedCount;
    int64_t grayFailedCount;
    std::string answerPart;
  };
  // A missing token or a failed primary call counts as a primary failure, and a failed gray call
  // only in the gray counter. In each row exactly one of the two counters moves.
  const Case cases[] = {
      {"no token", "", false, false, 1, 0, R"("Message":"Third part request token is empty","RetCode":110107)"},
      {"primary fails", testing::kAgentToken, true, false, 1, 0, R"("RetCode":110108)"},
      // The gray call's result object has "SessionID" and no "RetCode".
      {"gray fails", testing::kAgentToken, false, true, 0, 1, R"("SessionID":"s-1","Total":1})"},
  };
  env_.EnableGray();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are set anew for each row because the servers outlive it. A primary still
    // refusing from the second row would end the third before its gray call.
    env_.transferServer.onUpdate = c.primaryFails ? testing::Refuse : testing::Accept;
    env_.grayServer.onUpdate = c.grayFails ? testing::Refuse : testing::Accept;
    const int64_t failed = env_.stats.ThirdPartFailedNum, grayFailed = env_.stats.ThirdPartGrayFailedNum;
    auto res = Post("/api/upload", uploadBody({record()}, c.token));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // Only the part that identifies the failure is searched for, so the rest of the answer is left
    // open.
    EXPECT_NE(res->body.find(c.answerPart), std::string::npos) << res->body;
    EXPECT_EQ(env_.stats.ThirdPartFailedNum - failed, c.failedCount);
    EXPECT_EQ(env_.stats.ThirdPartGrayFailedNum - grayFailed, c.grayFailedCount);
  }
}

// ---- bodies over the bound ----

// Sends a request head announcing `length` body bytes and two of them; returns
// the whole answer. A server that needed the body would time out reading it
// and never answer with the route's text.
std::string announceHugeBody(int port, const std::string& path, uint64_t length) {
  const int fd = testing::ConnectLoopback(port);
  // No exception or abort here: the returned text fails the caller's check of the status line and
  // is printed with it.
  if (fd < 0) return "connect failed";
  // Asking the server to close the connection is what ends the reading loop below, which goes on
  // until the peer closes or an error occurs.
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                           "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n[{";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

TEST_F(PushTest, ABodyOverTheBoundIsAnsweredWithoutBeingRead) {
  // The rest of an announced body is skipped until the client stops sending;
  // a short read time-out keeps the test quick.
  ServerOptions options = pushOptions();
  options.deadlines.linger = std::chrono::milliseconds(300);
  // A second server over the same environment, needed because the fixture's own was built with the
  // default deadlines. Its requests therefore show up in the same counters, logs and fake servers.
  LoopbackServer impatient(pushRoutes(), std::move(options));
  // 10 << 30 is 10737418240, which does not fit in 32 bits, so the shift has to be done in a
  // 64-bit type.
  const uint64_t tenGiB = uint64_t{10} << 30;
  const int64_t failed = env_.stats.ThirdPartFailedNum;
  const std::string upload = announceHugeBody(impatient.port(), "/api/upload", tenGiB);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // answer begins with the status line.
  EXPECT_EQ(upload.rfind("HTTP/1.1 400", 0), 0u) << upload;
  // The blank line that ends the headers is part of the search, which ties the JSON to the start
  // of the body.
  EXPECT_NE(upload.find("\r\n\r\n{\"Message\":\"Error data\",\"RetCode\":110101}"), std::string::npos) << upload;
  // A body refused for its size counts as a failed upload like one refused by the checks.
  EXPECT_EQ(env_.stats.ThirdPartFailedNum - failed, 1);
  EXPECT_TRUE(env_.logs.Contains("[http][Upload] get raw data error: "));

  const std::string update = announceHugeBody(impatient.port(), "/api/update", tenGiB);
  EXPECT_EQ(update.rfind("HTTP/1.1 400", 0), 0u) << update;
  // Each route keeps its own style of answer for the same condition: JSON with a code for an
  // upload, plain text for an update.
  EXPECT_NE(update.find("\r\n\r\nrequest body too large"), std::string::npos) << update;
  EXPECT_EQ(env_.transferServer.calls(), 0u);

  // A whole body over the bound, sent by an ordinary client, is refused alike.
  auto res = Post("/api/upload", uploadBody({record()}) + std::string(2 << 20, ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The body was a valid request followed by 2 << 20 = 2097152 spaces, twice the bound, so its
  // length is what gets it refused. Code 110101 and not 110102 shows that it was never judged as
  // data.
  EXPECT_EQ(res->body, R"({"Message":"Error data","RetCode":110101})");
}

}  // namespace
}  // namespace agent::http
