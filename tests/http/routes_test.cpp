// The API routes over real HTTP on loopback: each route's status and answer,
// the 404s, the debug switches, the reload and a handler failure.

#include "http/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

#include "api_fixture.h"
#include "config/config.h"
#include "support/log_reader.h"
#include "support/subprocess.h"

namespace agent::http {
namespace {

using json = nlohmann::json;
using agent::testing::ProcessResult;
using agent::testing::RunProcess;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using testing::ApiParts;
using testing::ServedRoutes;

// The transfer section is optional and must be created before its fields are set. The token is
// spelled so unusually that finding it in an answer can only mean it leaked.
config::GlobalConfig recordWithToken() {
  config::GlobalConfig record;
  record.ip = "10.1.2.3";
  record.zk = "zk1:2181";
  record.transfer.emplace();
  record.transfer->ns = "old-transfer";
  record.transfer->token = "s3cr3t-t0ken";
  return record;
}

TEST(ApiRoutes, TheRouteListHasEveryEntryWithItsDescriptionInKeyOrder) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  auto res = served.Client().Get("/api");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Compared byte for byte, so a new, renamed or reordered route must be entered here too. The raw
  // strings need the delimiter x because one description ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(res->body,
            R"x({"/api/cache":"缓存查询","/api/collect":"查看所有的监控项","/api/config":"查看配置文件",)x"
            R"x("/api/metrics":"获取监控数据","/api/reload":"重新加载配置","/api/stats":"查看统计信息",)x"
            R"x("/api/update":"上传监控数据","/api/upload":"上传监控数据(新)","/api/version":"查看版本信息",)x"
            R"x("/debug/pprof":"pprof性能检测","/debug/transfer":"用于配置动态修改调试",)x"
            R"x("/debug/zk":"用于配置动态修改zk地址"})x");
}

TEST(ApiRoutes, TheVersionNamesTheReleaseAndA40HexBuildIdentifier) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  auto res = served.Client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json body = json::parse(res->body);
  EXPECT_EQ(body["status"], "running");
  EXPECT_EQ(body["version"], "2.4.2");
  // regex_match has to cover the whole string, so a shorter, longer or upper-case identifier
  // fails.
  EXPECT_TRUE(std::regex_match(body["commitNo"].get<std::string>(), std::regex("[0-9a-f]{40}"))) << body;
  EXPECT_EQ(body.size(), 3u);
}

TEST(ApiRoutes, TheConfigurationIsAnsweredWithTheTokenMasked) {
  ApiParts parts(recordWithToken());
  ServedRoutes served(parts.Deps());
  auto res = served.Client().Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Searches the raw text and not one field, so the token is caught under whatever key it might
  // appear.
  EXPECT_EQ(res->body.find("s3cr3t-t0ken"), std::string::npos) << res->body;
  json body = json::parse(res->body);
  EXPECT_EQ(body["ip"], "10.1.2.3");
  EXPECT_EQ(body["zk"], "zk1:2181");
  EXPECT_EQ(body["transfer"]["ns"], "old-transfer");
}

TEST(ApiRoutes, TheCatalogueListsEntriesByCategory) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  auto res = served.Client().Get("/api/collect");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json body = json::parse(res->body);
  // Indexing a missing key gives null here, which fails this check. The array must also have an
  // entry before element 0 is read below.
  ASSERT_TRUE(body["cpu"].is_array());
  ASSERT_FALSE(body["cpu"].empty());
  for (const char* key : {"Name", "NameCHN", "Annotation"}) {
    EXPECT_TRUE(body["cpu"][0].contains(key)) << key;
  }
}

TEST(ApiRoutes, UnknownPathsAndWrongMethodsAre404) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  httplib::Client client = served.Client();
  struct Case {
    const char* method;
    const char* path;
  };
  // A wrong method on a known path gets 404 and not 405, and a trailing slash makes "/api/" an
  // unknown path. "/debug/pprof" is named in the route list, yet the bare path has no page.
  for (const Case& c :
       {Case{"GET", "/nope"}, Case{"POST", "/api"}, Case{"POST", "/api/version"}, Case{"GET", "/debug/pprof"},
        Case{"POST", "/api/reload"}, Case{"GET", "/api/"}, Case{"POST", "/debug/pprof/heap"}}) {
    auto res = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, 404) << c.method << " " << c.path;
  }
}

TEST(ApiRoutes, TheDebugSwitchesStoreAndEchoTheAddressAndTheConfigurationShowsIt) {
  ApiParts parts(recordWithToken());
  ServedRoutes served(parts.Deps());
  httplib::Client client = served.Client();
  struct Case {
    const char* path;
    const char* answer;
    // Reads back the field that the route should have changed. The lambdas below capture nothing,
    // so they convert to this plain function pointer.
    std::string (*stored)(const config::GlobalConfig&);
    const char* expected;
  };
  const Case cases[] = {
      {"/debug/transfer?addr=new-transfer", "\"new-transfer\"",
       [](const config::GlobalConfig& c) { return c.Transfer().ns; }, "new-transfer"},
      {"/debug/transfer", "\"\"", [](const config::GlobalConfig& c) { return c.Transfer().ns; }, ""},
      {"/debug/zk?addr=zk9:2181,zk8:2181", "\"zk9:2181,zk8:2181\"", [](const config::GlobalConfig& c) { return c.zk; },
       "zk9:2181,zk8:2181"},
      {"/debug/zk", "\"\"", [](const config::GlobalConfig& c) { return c.zk; }, ""},
  };
  // The order matters: each request without addr follows one that stored a value, so the empty
  // result shows that the old address was cleared.
  for (const Case& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.answer) << c.path;
    // Get() is called anew for every case, to read the record as it stands after the request.
    EXPECT_EQ(c.stored(*parts.config.Get()), c.expected) << c.path;
  }
  // Changed directly and not through a route, to show that "/api/config" reads the current record
  // and not a copy taken when serving began.
  parts.config.Update([](config::GlobalConfig& c) { c.transfer->ns = "shown"; });
  auto config = client.Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(json::parse(config->body)["transfer"]["ns"], "shown");
  // The rest of the record is untouched.
  EXPECT_EQ(parts.config.Get()->ip, "10.1.2.3");
}

TEST(ApiRoutes, AHandlerFailureIsAnswered500AndServingGoesOn) {
  ApiParts parts;
  HttpDeps deps = parts.Deps();
  // The reading is taken while "/api/metrics" is being answered, so the exception is thrown inside
  // that handler.
  deps.delivery = []() -> DeliveryReading { throw std::runtime_error("queue gone"); };
  ServedRoutes served(deps);
  httplib::Client client = served.Client();
  auto failed = client.Get("/api/metrics");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // The exception's text, "queue gone", must not reach the caller.
  EXPECT_EQ(failed->body, "");
  auto next = client.Get("/api/version");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// The reload over HTTP with the file in each state.
class Reload : public ::testing::Test {
 protected:
  // After loading, the file says "zk-a" and the record "changed-at-run-time". A reload that took
  // effect can thus be told from one that left the record alone.
  void SetUp() override {
    path_ = dir_.Join("cfg.json");
    WriteFile(path_,
              R"({"ip":"10.0.0.1","zk":"zk-a","log":{"loglevel":"INFO","logdir":")" + dir_.Join("log") + R"("}})");
    ASSERT_TRUE(config::TryLoadConfig(parts_.config, path_, false).ok());
    parts_.config.Update([](config::GlobalConfig& c) { c.zk = "changed-at-run-time"; });
  }

  TempDir dir_;
  std::string path_;
  ApiParts parts_;
  agent::testing::LogReader log_;
};

TEST_F(Reload, AGoodFileReplacesTheRecordAndReopensTheLog) {
  // The file must be rewritten before the request. Address, zk and log level all differ from those
  // in SetUp(), so each can be seen to change.
  WriteFile(path_,
            R"({"ip":"10.0.0.2","zk":"zk-b","log":{"loglevel":"ERROR","logdir":")" + dir_.Join("log") + R"("}})");
  ServedRoutes served(parts_.Deps());
  auto res = served.Client().Get("/api/reload");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(parts_.config.Get()->ip, "10.0.0.2");
  // The file wins over the value set at run time.
  EXPECT_EQ(parts_.config.Get()->zk, "zk-b");
  // Exactly one call, made with the new level: the load in SetUp() doesn't count, and the log is
  // opened again only by the reload.
  ASSERT_EQ(parts_.initLogCalls.size(), 1u);
  EXPECT_EQ(parts_.initLogCalls[0].loglevel, "ERROR");
  EXPECT_TRUE(log_.Contains("[http][router] reload config,set the loglevel to ERROR")) << log_.Text();
}

TEST_F(Reload, AMissingOrInvalidFileKeepsTheRunningRecordAndAnswers500WithTheLoadersMessage) {
  struct Case {
    const char* name;
    // Puts the file at the given path into the state under test. The cases share one path: the
    // first removes the file, and the next ones write it again.
    std::function<void(const std::string&)> spoil;
    const char* message;
  };
  // The last body is valid JSON with a number where a string is needed, and it is reported as a
  // parse error just like broken JSON.
  const Case cases[] = {
      {"missing", [](const std::string& p) { std::filesystem::remove(p); }, "is not existent"},
      {"not JSON", [](const std::string& p) { WriteFile(p, "{not json"); }, "parse config file:"},
      {"wrong type", [](const std::string& p) { WriteFile(p, R"({"ip":42})"); }, "parse config file:"},
  };
  // One server handles all the cases, so a failed reload must also leave it able to answer the
  // next one.
  ServedRoutes served(parts_.Deps());
  for (const Case& c : cases) {
    c.spoil(path_);
    auto res = served.Client().Get("/api/reload");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 500) << c.name;
    EXPECT_NE(res->body.find("[ERROR][config][LoadConfig]"), std::string::npos) << c.name << ": " << res->body;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.name << ": " << res->body;
    // The value set at run time must survive. Finding "zk-a" here would mean that the record had
    // been reset to what was first loaded.
    EXPECT_EQ(parts_.config.Get()->zk, "changed-at-run-time") << c.name;
    EXPECT_TRUE(parts_.initLogCalls.empty()) << c.name;
    // The log must hold the same text that the caller received.
    EXPECT_TRUE(log_.Contains(res->body)) << c.name << ": " << log_.Text();
  }
}

}  // namespace
}  // namespace agent::http
