// "/metrics", where a Prometheus scrape looks by default, answers what
// "/api/metrics" answers; "/" is the status page for a person on this host
// and stays unknown to a caller from the network; neither joins the "/api"
// route list.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_fixture.h"

namespace agent::http {
namespace {

using testing::ApiParts;
using testing::NonLoopbackAddress;
using testing::ServedRoutes;

// An agent with a few gauges and a busy delivery path, so the exposition has
// more than its empty families.
struct ScrapeParts {
  ApiParts parts;
  HttpDeps deps = parts.Deps();

  ScrapeParts() {
    parts.gauges.ProCpuUsage().Add({{"cpu", "cpu"}}).Set(37.5);
    parts.gauges.ProLoadAvg1Min().Set(1.25);
    parts.stats.TransferSuccessNum = 90;
    deps.delivery = [] { return DeliveryReading{.queueLen = 7, .blockedProducers = 1}; };
  }
};

struct Case {
  const char* path;
  int loopback;  // the status for a caller on this host
  int network;   // for a caller from the network
};

const Case kCases[] = {
    {"/", 200, 404},          {"/status", 200, 403},     {"/status/data", 200, 403},
    {"/metrics", 200, 200},   {"/api/metrics", 200, 200}, {"/api", 200, 200},
    {"/metrics/", 404, 404},  {"/index.html", 404, 404}, {"//", 404, 404},
};

TEST(ScrapeAndRoot, EachPathAnswersEachCallerAsTabled) {
  ScrapeParts s;
  const std::optional<std::string> network = NonLoopbackAddress();
  for (const bool fromLoopback : {true, false}) {
    if (!fromLoopback && !network) {
      GTEST_SKIP() << "this machine has no address outside the loopback range";
    }
    ServedRoutes served(s.deps, fromLoopback ? "127.0.0.1" : *network);
    ASSERT_GT(served.port(), 0);
    httplib::Client client = served.Client();
    for (const Case& c : kCases) {
      auto res = client.Get(c.path);
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, fromLoopback ? c.loopback : c.network)
          << c.path << (fromLoopback ? " from loopback" : " from the network");
    }
  }
}

TEST(ScrapeAndRoot, MetricsIsTheExpositionOfApiMetrics) {
  ScrapeParts s;
  ServedRoutes served(s.deps);
  httplib::Client client = served.Client();
  auto scrape = client.Get("/metrics");
  auto api = client.Get("/api/metrics");
  ASSERT_TRUE(scrape && api);
  EXPECT_EQ(scrape->status, api->status);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), api->get_header_value("Content-Type"));
  EXPECT_EQ(scrape->body, api->body);
  EXPECT_NE(scrape->body.find("sys_host_loadavg1min 1.25"), std::string::npos) << scrape->body;
  EXPECT_NE(scrape->body.find("agent_queue_length 7"), std::string::npos) << scrape->body;
}

TEST(ScrapeAndRoot, RootOnLoopbackIsTheStatusPage) {
  ScrapeParts s;
  ServedRoutes served(s.deps);
  httplib::Client client = served.Client();
  auto root = client.Get("/");
  auto status = client.Get("/status");
  ASSERT_TRUE(root && status);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->body, status->body);
}

TEST(ScrapeAndRoot, RootFromTheNetworkIsTheAnswerOfAnUnknownPath) {
  const std::optional<std::string> network = NonLoopbackAddress();
  if (!network) {
    GTEST_SKIP() << "this machine has no address outside the loopback range";
  }
  ScrapeParts s;
  ServedRoutes served(s.deps, *network);
  httplib::Client client = served.Client();
  auto root = client.Get("/");
  auto unknown = client.Get("/no-such-path");
  ASSERT_TRUE(root && unknown);
  EXPECT_EQ(root->status, 404);
  EXPECT_EQ(root->body, unknown->body);
  EXPECT_EQ(root->get_header_value("Content-Type"), unknown->get_header_value("Content-Type"));
  EXPECT_EQ(root->get_header_value("Content-Length"), unknown->get_header_value("Content-Length"));
}

TEST(ScrapeAndRoot, TheRouteListDoesNotNameThem) {
  ScrapeParts s;
  ServedRoutes served(s.deps);
  auto res = served.Client().Get("/api");
  ASSERT_TRUE(res);
  const nlohmann::json list = nlohmann::json::parse(res->body);
  EXPECT_EQ(list.size(), 12u);
  for (const char* path : {"/", "/metrics", "/status"}) {
    EXPECT_FALSE(list.contains(path)) << path;
  }
}

}  // namespace
}  // namespace agent::http
