/*
 * Builds the "/api/stats" answer by copying live counters, connection pool readings and readings
 * of the agent's own process into one JSON object. Build takes the lock, fills one group after
 * another and returns the compact text. Helpers outside the class shape the repeated parts: one
 * makes the full key of a statistic, one fills a pool's group and one fills the process group. The
 * sources are only read.
 */
#include "http/stats_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "grpc/grpc_cache.h"
#include "http/time_text.h"
#include "metrics/stats.h"
#include "sys/self_process.h"

namespace agent::http {
namespace {

using json = nlohmann::json;

// Wraps a short name into the full key: "collect.cpuPercent" becomes "orvane3.collect.cpuPercent"
// followed directly by the braces of kStatSuffix.
std::string stat(const std::string& dotted) { return "orvane3." + dotted + kStatSuffix; }

// `kind` becomes part of all three keys, so the two pools share this code without sharing names.
// `created` comes from the counters, the other two values from the pool at the time of the call.
json connInfo(const char* kind, int64_t created, const grpc::GrpcCache& pool) {
  const std::string k(kind);
  return {{stat("create.grpc." + k + ".connections"), created},
          {stat("current.grpc." + k + ".connections.num"), pool.GetConnNums()},
          {stat("current.grpc." + k + ".connections.time"), pool.GetConnInfo()}};
}

// Two decimals, as the report has always shown the share.
double twoDecimals(double value) {
  // Rounds by printing and parsing back: 12.3456 is printed as "12.35" and returned as 12.35.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

// Each reading of the process can fail by itself without spoiling the rest of the group.
json procGroup(const metrics::Stats& s, const sys::SelfProcess& self) {
  json group = {{stat("collect.LastUploadTime"), s.LastUploadTime.load()}};
  if (auto mem = self.GetMemUsage(); mem.ok()) {
    group[stat("collect.memUsage(m)")] = mem.value();
  }
  if (auto cpu = self.GetCPUPercent(); cpu.ok()) {
    group[stat("collect.cpuPercent")] = twoDecimals(cpu.value());
  }
  // Unlike the other readings, a failed thread count keeps its key and reports 0.
  auto threads = self.ThreadNum();
  group[stat("collect.threadNum")] = threads.ok() ? threads.value() : 0;
  if (auto start = self.GetCreateTime(); start.ok()) {
    group[stat("collect.startTime")] = Rfc3339(start.value(), false);
  }
  return group;
}

}  // namespace

// Only references are kept, so all four objects must outlive the report.
StatsReport::StatsReport(const metrics::Stats& stats, const grpc::GrpcCache& transferPool,
                         const grpc::GrpcCache& hbsPool, const sys::SelfProcess& self)
    : stats_(stats), transferPool_(transferPool), hbsPool_(hbsPool), self_(self) {}

std::string StatsReport::Build() {
  // Serializes callers of Build only. The counters are loaded one by one and may move meanwhile,
  // so the groups are not a snapshot of a single instant.
  std::lock_guard lock(statsLocker_);
  const metrics::Stats& s = stats_;
  json report;
  report["transferconninfo"] = connInfo("transfer", s.TransferCreateGrpcConnections.load(), transferPool_);
  report["hbsconninfo"] = connInfo("hbs", s.HbsCreateGrpcConnections.load(), hbsPool_);
  report["buildin"] = {{stat("collect.build.in.data"), s.BuiltInProcesNum.load()},
                       {stat("collect.build.current.latency"), s.BuiltInCurrentLatency.load()},
                       {stat("collect.build.max.latency"), s.BuiltInMaxLatency.load()}};
  // No part of the agent runs script plugins, so their maps stay empty.
  report["plugin"] = {{stat("collect.plugin.current.latency"), json::object()},
                      {stat("collect.plugin.max.latency"), json::object()},
                      {stat("collect.plugin.failed.num"), json::object()}};

  // Loaded once, so that the total and the plugin figure below agree.
  const int64_t plugin = s.PluginProcesNum.load();
  const int64_t total = s.BuiltInProcesNum.load() + plugin;
  const int64_t success = s.TransferSuccessNum.load();
  // The failed figure is the distance between total and success, without its sign: 120 collected
  // and 100 delivered give 20.0, and so do 100 and 120. It is computed as a double, so it is
  // written with a decimal point.
  report["data"] = {{stat("collect.total.data"), total},
                    {stat("collect.success.data"), success},
                    {stat("collect.failed.data"), std::fabs(static_cast<double>(total - success))},
                    {stat("collect.plugin.data"), plugin},
                    {stat("retry.request"), s.TransferRetryNum.load()},
                    {stat("gray.retry.request"), s.TransferGrayRetryNum.load()},
                    {stat("fill.point.unmarshall.failed.nums"), s.UnmarshalFailedNum.load()}};
  report["thirdpart"] = {{stat("thirdpart.success.data"), s.ThirdPartSuccessNum.load()},
                         {stat("thirdpart.failed.req"), s.ThirdPartFailedNum.load()},
                         {stat("thirdpart.invalid.points"), s.ThirdPartInvalidPoints.load()},
                         {stat("thirdpart.transfer.current.latency"), s.ThirdPartCurrentLatency.load()},
                         {stat("thirdpart.transfer.max.latency"), s.ThirdPartMaxLatency.load()},
                         {stat("thirdpart.gray.success.data"), s.ThirdPartGraySuccessNum.load()},
                         {stat("thirdpart.gray.transfer.current.latency"), s.ThirdPartGrayCurrentLatency.load()},
                         {stat("thirdpart.gray.transfer.max.latency"), s.ThirdPartGrayMaxLatency.load()},
                         {stat("thirdpart.gray.failed.req"), s.ThirdPartGrayFailedNum.load()},
                         {stat("thirdpart.gray.invalid.points"), s.ThirdPartGrayInvalidPoints.load()}};
  report["transfer"] = {{stat("collect.transfer.current.latency"), s.TransferCurrentLatency.load()},
                        {stat("collect.transfer.max.latency"), s.TransferMaxLatency.load()}};
  report["proc"] = procGroup(s, self_);
  return report.dump();
}

}  // namespace agent::http
