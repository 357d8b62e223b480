// "/api/stats": the eight groups with every statistic name and the values of
// the counters at the time of the request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "api_fixture.h"
#include "http/stats_report.h"

namespace agent::http {
namespace {

using json = nlohmann::json;
using testing::ApiParts;
using testing::ServedRoutes;

// Builds the full key of a statistic from its dotted middle part. The suffix comes from the
// report's own header, so a change of it there reaches these expectations too.
std::string name(const std::string& dotted) { return "orvane3." + dotted + kStatSuffix; }

json report(ServedRoutes& served) {
  auto res = served.Client().Get("/api/stats");
  EXPECT_TRUE(res);
  // EXPECT_TRUE records the failure but does not leave the function, and the ASSERT macros cannot
  // be used in one that returns a value. Without this return a failed request would be
  // dereferenced below.
  if (!res) return nullptr;
  EXPECT_EQ(res->status, 200);
  return json::parse(res->body);
}

// Collecting the names into a set makes the comparison independent of their order, while a missing
// name and a surplus one both still show as a difference.
std::set<std::string> keys(const json& group) {
  std::set<std::string> out;
  for (const auto& [k, v] : group.items()) out.insert(k);
  return out;
}

TEST(StatsRoute, EveryGroupHasItsStatisticNames) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  json r = report(served);
  // Checked before any lookup by name, because r is not const and r[group] would insert a null
  // entry for a group that is absent, changing the size. Together with the loop below this also
  // rules out a ninth group.
  ASSERT_EQ(r.size(), 8u) << r;
  const std::map<std::string, std::set<std::string>> expected = {
      {"transferconninfo",
       {name("create.grpc.transfer.connections"), name("current.grpc.transfer.connections.num"),
        name("current.grpc.transfer.connections.time")}},
      {"hbsconninfo",
       {name("create.grpc.hbs.connections"), name("current.grpc.hbs.connections.num"),
        name("current.grpc.hbs.connections.time")}},
      {"buildin",
       {name("collect.build.in.data"), name("collect.build.current.latency"), name("collect.build.max.latency")}},
      {"plugin",
       {name("collect.plugin.current.latency"), name("collect.plugin.max.latency"), name("collect.plugin.failed.num")}},
      {"data",
       {name("collect.total.data"), name("collect.success.data"), name("collect.failed.data"),
        name("collect.plugin.data"), name("retry.request"), name("gray.retry.request"),
        name("fill.point.unmarshall.failed.nums")}},
      {"thirdpart",
       {name("thirdpart.success.data"), name("thirdpart.failed.req"), name("thirdpart.invalid.points"),
        name("thirdpart.transfer.current.latency"), name("thirdpart.transfer.max.latency"),
        name("thirdpart.gray.success.data"), name("thirdpart.gray.transfer.current.latency"),
        name("thirdpart.gray.transfer.max.latency"), name("thirdpart.gray.failed.req"),
        name("thirdpart.gray.invalid.points")}},
      {"transfer", {name("collect.transfer.current.latency"), name("collect.transfer.max.latency")}},
      {"proc",
       {name("collect.LastUploadTime"), name("collect.memUsage(m)"), name("collect.cpuPercent"),
        name("collect.threadNum"), name("collect.startTime")}},
  };
  for (const auto& [group, names] : expected) {
    EXPECT_EQ(keys(r[group]), names) << group;
  }
  // With no plugin readings these three are present as empty objects, not as 0 and not left out.
  for (const char* plugin :
       {"collect.plugin.current.latency", "collect.plugin.max.latency", "collect.plugin.failed.num"}) {
    EXPECT_EQ(r["plugin"][name(plugin)], json::object()) << plugin;
  }
}

TEST(StatsRoute, CountersShowTheirValuesAndFailedIsTheAbsoluteDifference) {
  ApiParts parts;
  // Total is 10 and success 25, so the plain difference is -15 and the reported failure count is
  // 15.
  parts.stats.BuiltInProcesNum = 10;
  parts.stats.TransferSuccessNum = 25;  // pushed and resent values count as delivered only
  parts.stats.TransferRetryNum = 3;
  parts.stats.UnmarshalFailedNum = 4;
  parts.stats.ThirdPartGrayMaxLatency = 77;
  parts.stats.TransferMaxLatency = 12;
  parts.stats.HbsCreateGrpcConnections = 2;
  ServedRoutes served(parts.Deps());
  json r = report(served);
  EXPECT_EQ(r["data"][name("collect.total.data")], 10);
  EXPECT_EQ(r["data"][name("collect.success.data")], 25);
  // The type is checked separately because the JSON library compares 15 and 15.0 as equal, and
  // get<double>() converts an integer as well. Only this line notices a change from a float to an
  // integer.
  EXPECT_TRUE(r["data"][name("collect.failed.data")].is_number_float());
  EXPECT_EQ(r["data"][name("collect.failed.data")].get<double>(), 15.0);
  EXPECT_EQ(r["data"][name("collect.plugin.data")], 0);
  EXPECT_EQ(r["data"][name("retry.request")], 3);
  EXPECT_EQ(r["data"][name("fill.point.unmarshall.failed.nums")], 4);
  EXPECT_EQ(r["thirdpart"][name("thirdpart.gray.transfer.max.latency")], 77);
  EXPECT_EQ(r["transfer"][name("collect.transfer.max.latency")], 12);
  EXPECT_EQ(r["hbsconninfo"][name("create.grpc.hbs.connections")], 2);
  // The plain counter above reads as a number, but this statistic, for which the test sets
  // nothing, reads as an empty object.
  EXPECT_EQ(r["hbsconninfo"][name("current.grpc.hbs.connections.num")], json::object());
}

TEST(StatsRoute, TheProcGroupReadsTheOwnProcess) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  json proc = report(served)["proc"];
  EXPECT_EQ(proc[name("collect.LastUploadTime")], 0);
  // This test program runs at least the server's threads besides its own.
  EXPECT_GE(proc[name("collect.threadNum")].get<int64_t>(), 2);
  EXPECT_GT(proc[name("collect.memUsage(m)")].get<int64_t>(), 0);
  // Zero is accepted here, since a process that has barely run may show no measurable CPU use.
  EXPECT_GE(proc[name("collect.cpuPercent")].get<double>(), 0.0);
  // regex_match has to cover the whole string, so nothing may follow the offset. Both Z and a
  // numeric offset are accepted, which keeps the test independent of the host's time zone.
  EXPECT_TRUE(std::regex_match(proc[name("collect.startTime")].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << proc;
}

}  // namespace
}  // namespace agent::http
