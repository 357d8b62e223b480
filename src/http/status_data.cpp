/*
 * Assembles the "/status/data" object from the current configuration, server lookups, counters,
 * host gauges and minute history reached through the deps. StatusDataJson takes the time,
 * configuration and delivery reading once, then has one helper build each larger part and joins
 * the results. The parts for the gray cluster appear only when a gray namespace is configured.
 * Missing sources and failed lookups show up as empty, null or error values, so the rest of the
 * page still gets its data.
 */
#include "http/status_data.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "config/config.h"
#include "cron/heartbeat.h"
#include "grpc/grpc_cache.h"
#include "grpc/hash_ring.h"
#include "http/self_metrics.h"
#include "http/version.h"
#include "metrics/host_reading.h"
#include "metrics/minute_history.h"
#include "metrics/stats.h"

namespace agent::http {
namespace {

using json = nlohmann::json;

// An empty name stands for a failed call.
std::string hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and the call is told of one byte less, so the last byte stays a
  // terminator whatever the call writes.
  if (gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

// The servers behind `shortName`: "instances", or "error" when the lookup
// failed.
json instances(const HttpDeps& deps, const std::string& shortName) {
  // The array is there from the start, so readers find "instances" on every path, even beside an
  // "error".
  json out = {{"name", shortName}, {"instances", json::array()}};
  if (!deps.lookup) {
    return out;
  }
  Result<std::set<std::string>> found = deps.lookup(shortName);
  if (!found) {
    out["error"] = found.error().message;
    return out;
  }
  // The set makes the array sorted and free of duplicates.
  out["instances"] = found.value();
  return out;
}

// Runs a lookup for transfer and one for heartbeat, plus a third when gray is configured, each
// time the page data is requested.
json servers(const HttpDeps& deps, const config::GlobalConfig& cfg) {
  json transfer = instances(deps, grpc::kTransferName);
  transfer["addr"] = cfg.Transfer().addr;  // when set, used instead of the instances
  transfer["ns"] = cfg.Transfer().ns;
  transfer["pooled"] = deps.transferPool.GetConnNums();

  json heartbeat = instances(deps, grpc::kHeartbeatName);
  heartbeat["ns"] = cfg.Heartbeat().ns;
  heartbeat["pooled"] = deps.hbsPool.GetConnNums();
  // The heartbeat calls go to the instance the agent's ip hashes to.
  if (!heartbeat["instances"].empty()) {
    // Rebuilds the ring from the addresses just looked up. "inUse" is therefore what the agent's
    // ip hashes to among these instances, not a reading of an open connection, and it is left out
    // when the ring yields nothing.
    if (auto chosen = grpc::HashRing(heartbeat["instances"].get<std::set<std::string>>()).Get(cfg.ip); chosen) {
      heartbeat["inUse"] = chosen.value();
    }
  }

  json out = {{"transfer", transfer}, {"heartbeat", heartbeat}};
  if (!cfg.Transfer().gray.empty()) {
    json gray = instances(deps, grpc::kTransferGrayName);
    gray["ns"] = cfg.Transfer().gray;
    out["gray"] = gray;
  }
  return out;
}

// The configured groups in their order, then any other group that recorded a
// cycle; a group without a cycle yet has no cycle fields.
json groups(const HttpDeps& deps) {
  // Both loops below work on this one copy, so a cycle recorded meanwhile cannot make a group
  // appear in only half of the logic.
  const std::map<std::string, metrics::GroupCycle> cycles = deps.stats.GroupLatency.Snapshot();
  json out = json::array();
  std::set<std::string> listed;
  // Appends one group and remembers its name. With cpu and mem configured and cycles for disk and
  // mem, the result is cpu without cycle fields, mem with them, then disk with a null interval.
  auto add = [&](const std::string& name, const json& interval) {
    json group = {{"name", name}, {"interval", interval}};
    if (auto it = cycles.find(name); it != cycles.end()) {
      group["lastCycle"] = it->second.lastCycle;
      group["values"] = it->second.values;
      group["latencyMs"] = it->second.latencyMs;
    }
    out.push_back(group);
    listed.insert(name);
  };
  for (const CollectorGroupInfo& g : deps.groups) {
    add(g.name, g.interval);
  }
  for (const auto& [name, cycle] : cycles) {
    if (!listed.contains(name)) {
      add(name, nullptr);
    }
  }
  return out;
}

// Puts the back-off state passed in beside the backlog read from `dir` during this call.
json cluster(const char* name, bool active, int64_t start, int64_t seconds, const std::string& dir) {
  const SpillBacklog backlog = ReadSpillBacklog(dir);
  return {{"name", name},
          {"backoff", {{"active", active}, {"start", start}, {"seconds", seconds}}},
          {"spill", {{"dir", dir}, {"files", backlog.files}, {"bytes", backlog.bytes}}}};
}

// Keeps an unknown reading apart from a measured 0.
json orNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Null for a reading not known yet; "disk" and "iface" are empty without
// their reading.
json host(const metrics::HostReading& r) {
  return {{"cpuBusyPercent", orNull(r.cpuBusyPercent)},
          {"memUsedPercent", orNull(r.memUsedPercent)},
          {"load1", orNull(r.load1)},
          {"diskUtilPercent", orNull(r.diskUtilPercent)},
          {"disk", r.disk},
          {"netBytesPerSecond", orNull(r.netBytesPerSecond)},
          {"iface", r.iface}};
}

// Without a history object the array is empty.
json history(const metrics::MinuteHistory* minutes, int64_t now) {
  json out = json::array();
  if (minutes == nullptr) {
    return out;
  }
  for (const std::optional<metrics::MinuteSample>& m : minutes->LastHour(now)) {
    if (!m) {
      // A minute without a sample still takes its place as null, so the later entries keep their
      // positions.
      out.push_back(nullptr);
      continue;
    }
    out.push_back({{"minute", m->minute},
                   {"delivered", m->delivered},
                   {"failed", m->failed},
                   {"spilled", m->spilled},
                   {"queueLen", m->queueLen},
                   {"host", host(m->host)}});
  }
  return out;
}

}  // namespace

// The lookups and the spill directory readings happen inside this call, so its duration depends on
// them.
std::string StatusDataJson(const HttpDeps& deps) {
  // One time in whole seconds serves both "now" and the end of the history, so the two match.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(deps.clock.Now().time_since_epoch()).count();
  // Held for the whole call, so every part is built from the same configuration.
  auto cfg = deps.config.Get();
  // Without a delivery source, a default reading fills the queue and back-off fields.
  const DeliveryReading delivery = deps.delivery ? deps.delivery() : DeliveryReading{};
  const metrics::Stats& s = deps.stats;
  const metrics::DeliveryTotals totals = metrics::TotalsOf(s);

  json clusters = json::array();
  clusters.push_back(
      cluster("primary", delivery.backoff, delivery.backoffStart, delivery.backoffSeconds, cfg->Resend().datadir));
  if (!cfg->Transfer().gray.empty()) {
    clusters.push_back(cluster("gray", delivery.backoffGray, delivery.backoffGrayStart, delivery.backoffGraySeconds,
                               cfg->Resend().datadirgray));
  }

  json data = {
      {"now", now},
      {"agent",
       {{"version", cron::kAgentVersion}, {"commitNo", CommitNo()}, {"ip", cfg->ip}, {"hostname", hostname()}}},
      {"servers", servers(deps, *cfg)},
      {"groups", groups(deps)},
      {"queue", {{"length", delivery.queueLen}, {"blockedProducers", delivery.blockedProducers}}},
      {"clusters", clusters},
      {"totals",
       {{"produced", s.BuiltInProcesNum.load()},
        {"delivered", totals.delivered},
        {"failed", totals.failed},
        {"spilled", totals.spilled},
        {"resent", s.ResentNum.load()},
        {"expired", s.SpillExpiredNum.load() + s.SpillExpiredGrayNum.load()}}},
      {"host", host(metrics::ReadHost(deps.gauges))},
      {"history", history(deps.minutes, now)},
  };
  // Invalid UTF-8, which a host name or an error message could carry, is replaced here; the
  // default handler would throw and lose the whole answer.
  return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace agent::http
