// "/status/data": every part of the status page's object from a known agent
// state, and "/status" itself, an HTML page; both only for callers on this
// host (the gate's test covers the callers from the network).

#include "http/status_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cron/heartbeat.h"
#include "http/version.h"
#include "status_fixture.h"

namespace agent::http {
namespace {

using json = nlohmann::json;
using testing::ServedRoutes;
using testing::StatusParts;

// Serves the given state just for this one request: the server goes away on return, and the parsed
// object is a copy the caller keeps. A failed request yields a JSON null.
json fetchData(const HttpDeps& deps) {
  ServedRoutes served(deps);
  auto res = served.Client().Get("/status/data");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  return json::parse(res->body);
}

TEST(StatusData, ShowsTheAgentItsServersGroupsDeliveryAndLastHour) {
  StatusParts s;
  const json d = fetchData(s.deps);

  // The fixture sets the clock, so times compare exactly: now is 1800000255, 15 s into the minute
  // that starts at 1800000240.
  EXPECT_EQ(d["now"], testing::kStatusNow);
  EXPECT_EQ(d["agent"]["version"], cron::kAgentVersion);
  EXPECT_EQ(d["agent"]["commitNo"], CommitNo());
  EXPECT_EQ(d["agent"]["ip"], "10.1.2.3");
  EXPECT_FALSE(d["agent"]["hostname"].get<std::string>().empty());

  const json& transfer = d["servers"]["transfer"];
  EXPECT_EQ(transfer["ns"], "/ns/transfer");
  EXPECT_EQ(transfer["instances"], json({"10.0.0.7:8433", "10.0.0.8:8433"}));
  // The fixture configures a name-service path but no fixed address, so the field is present and
  // empty.
  EXPECT_EQ(transfer["addr"], "");
  EXPECT_EQ(transfer["pooled"], json::object());
  const json& heartbeat = d["servers"]["heartbeat"];
  EXPECT_EQ(heartbeat["instances"], json({"10.0.0.9:8434"}));
  EXPECT_EQ(heartbeat["inUse"], "10.0.0.9:8434");  // the only one the ring can choose
  const json& gray = d["servers"]["gray"];
  EXPECT_EQ(gray["ns"], "/ns/gray");
  EXPECT_EQ(gray["instances"], json::array());
  // The fixture's lookup puts the name it was asked for into its error, so this text also proves
  // that the gray cluster is looked up as "transfergray". The instances stay an empty array beside
  // the error.
  EXPECT_EQ(gray["error"], "no node for transfergray");

  // Listed groups in their order, the one not run yet without cycle fields,
  // then a group only the statistics know.
  EXPECT_EQ(d["groups"], json::parse(R"([
    {"name": "funcs.CpuMetrics", "interval": 10, "lastCycle": 1800000250, "values": 17, "latencyMs": 42},
    {"name": "funcs.MemMetrics", "interval": 60},
    {"name": "funcs.Unlisted", "interval": null, "lastCycle": 1800000205, "values": 1, "latencyMs": 3}])"));

  EXPECT_EQ(d["queue"], json::parse(R"({"length": 7, "blockedProducers": 1})"));
  ASSERT_EQ(d["clusters"].size(), 2u);
  EXPECT_EQ(d["clusters"][0]["name"], "primary");
  // The start is the fixture's now minus 20 s, and the window of 60 s is therefore still open. The
  // one delivery reading shows up on the primary cluster only; gray stays inactive below.
  EXPECT_EQ(d["clusters"][0]["backoff"], json::parse(R"({"active": true, "start": 1800000235, "seconds": 60})"));
  EXPECT_EQ(d["clusters"][0]["spill"]["files"], 2);
  // The two spill files hold 10 and 5 bytes.
  EXPECT_EQ(d["clusters"][0]["spill"]["bytes"], 15);
  EXPECT_EQ(d["clusters"][1]["name"], "gray");
  EXPECT_EQ(d["clusters"][1]["backoff"]["active"], false);
  EXPECT_EQ(d["clusters"][1]["spill"]["files"], 0);  // its directory does not exist

  // These are running totals since the start, unlike the history below: its delivered values 40,
  // 30 and 20 add up to the 90 here.
  EXPECT_EQ(d["totals"],
            json::parse(R"({"produced": 120, "delivered": 90, "failed": 6, "spilled": 6, "resent": 2, "expired": 3})"));

  const json& hour = d["history"];
  ASSERT_EQ(hour.size(), 60u);
  // The minute still running is not shown, so index 59 is the minute at 1800000180 and index 56
  // the one at 1800000000. Everything earlier was not recorded.
  for (size_t i = 0; i < 56; ++i) EXPECT_TRUE(hour[i].is_null()) << i;
  // The fixture records at the end of a minute, and the entry carries its start: the record made
  // at 1800000060 appears as 1800000000. Having no predecessor, it shows its full count of 40.
  EXPECT_EQ(hour[56], json::parse(R"({"minute": 1800000000, "delivered": 40, "failed": 0, "spilled": 0, "queueLen": 2,
    "host": {"cpuBusyPercent": 20.0, "memUsedPercent": 40.5, "load1": 0.5, "diskUtilPercent": 10.0, "disk": "sda",
             "netBytesPerSecond": 1500.0, "iface": "eth0"}})"));
  // Records hold running totals and the history shows their differences: 70 - 40 = 30 delivered.
  // The queue length and the host's readings are taken as recorded.
  EXPECT_EQ(hour[57], json::parse(R"({"minute": 1800000060, "delivered": 30, "failed": 0, "spilled": 0, "queueLen": 5,
    "host": {"cpuBusyPercent": 35.0, "memUsedPercent": 41.0, "load1": 1.25, "diskUtilPercent": 55.5, "disk": "sdb",
             "netBytesPerSecond": 3145728.0, "iface": "eth0"}})"));
  // The gap is not filled or spread: the next entry's 90 - 70 = 20 is booked wholly on the minute
  // that was recorded.
  EXPECT_TRUE(hour[58].is_null());
  // A reading not known when the minute ended is null.
  EXPECT_EQ(hour[59], json::parse(R"({"minute": 1800000180, "delivered": 20, "failed": 6, "spilled": 6, "queueLen": 7,
    "host": {"cpuBusyPercent": 62.5, "memUsedPercent": null, "load1": 2.0, "diskUtilPercent": 90.0, "disk": "sdb",
             "netBytesPerSecond": 2097152.0, "iface": "eth0"}})"));

  // The readings now: the machine's CPU line, the busiest disk and interface.
  EXPECT_EQ(d["host"], json::parse(R"({"cpuBusyPercent": 48.25, "memUsedPercent": 43.5, "load1": 1.75,
    "diskUtilPercent": 30.0, "disk": "sdb", "netBytesPerSecond": 1572864.0, "iface": "eth0"})"));
}

TEST(StatusData, AnAgentWithoutNameServiceGrayClusterOrHistoryStillAnswers) {
  testing::ApiParts parts;
  const json d = fetchData(parts.Deps());
  EXPECT_EQ(d["servers"]["transfer"]["instances"], json::array());
  // With no instance to choose from, the key is left out instead of being empty.
  EXPECT_FALSE(d["servers"]["heartbeat"].contains("inUse"));
  EXPECT_FALSE(d["servers"].contains("gray"));
  EXPECT_EQ(d["groups"], json::array());
  EXPECT_EQ(d["queue"]["length"], 0);
  // Without a gray cluster configured, its entry is missing here just as it is under servers, so a
  // reader must not count on two.
  ASSERT_EQ(d["clusters"].size(), 1u);
  EXPECT_EQ(d["clusters"][0]["spill"]["files"], 0);
  // An empty array, not sixty nulls as an hour with gaps would give.
  EXPECT_EQ(d["history"], json::array());
  // No collector has run: only the load gauge, there from the start, reads.
  EXPECT_EQ(d["host"], json::parse(R"({"cpuBusyPercent": null, "memUsedPercent": null, "load1": 0.0,
    "diskUtilPercent": null, "disk": "", "netBytesPerSecond": null, "iface": ""})"));
}

TEST(StatusData, AFixedTransferAddressIsShown) {
  config::GlobalConfig record;
  record.transfer.emplace();
  record.transfer->addr = "10.9.9.9:8433";
  testing::ApiParts parts(record);
  EXPECT_EQ(fetchData(parts.Deps())["servers"]["transfer"]["addr"], "10.9.9.9:8433");
}

TEST(StatusPage, IsOneSelfContainedHtmlPage) {
  testing::ApiParts parts;
  ServedRoutes served(parts.Deps());
  auto res = served.Client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(res->body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(res->body.find("/status/data"), std::string::npos);
  EXPECT_NE(res->body.find("</html>"), std::string::npos);
  // Nothing is loaded from elsewhere.
  for (const char* outside : {"src=", "<link", "@import", "url("}) {
    // This is a plain text search over the whole body, so one of these strings inside the page's
    // script or a comment would fail it too.
    EXPECT_EQ(res->body.find(outside), std::string::npos) << outside;
  }
}

TEST(StatusPage, OtherPathsAndMethodsNearItAre404) {
  testing::ApiParts parts;
  ServedRoutes served(parts.Deps());
  httplib::Client client = served.Client();
  // A trailing slash, a child path and a longer name that shares the prefix: the routes have to
  // match the whole path.
  for (const char* path : {"/status/", "/status/other", "/statusx", "/status/data/x"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  // The right path with another method gives 404 as well, not 405.
  auto post = client.Post("/status", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

}  // namespace
}  // namespace agent::http
