#include "http/routes.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_json.h"
#include "config/reload.h"
#include "cron/heartbeat.h"
#include "define/metrics.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "http/cache_json.h"
#include "http/loopback_gate.h"
#include "http/self_metrics.h"
#include "http/status_data.h"
#include "http/status_page.h"
#include "http/version.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"

namespace agent::http {
namespace {

using json = nlohmann::json;

constexpr int kNotFound = 404;
constexpr int kServerError = 500;
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kHtml[] = "text/html; charset=utf-8";

// Built per request: nothing of one answer is shared with another.
json routeList() {
  return {{"/api/cache", "缓存查询"},
          {"/api/collect", "查看所有的监控项"},
          {"/api/config", "查看配置文件"},
          {"/api/metrics", "获取监控数据"},
          {"/api/reload", "重新加载配置"},
          {"/api/stats", "查看统计信息"},
          {"/api/update", "上传监控数据"},
          {"/api/upload", "上传监控数据(新)"},
          {"/api/version", "查看版本信息"},
          {"/debug/pprof", "pprof性能检测"},
          {"/debug/transfer", "用于配置动态修改调试"},
          {"/debug/zk", "用于配置动态修改zk地址"}};
}

// A debug switch: stores the "addr" parameter (empty when absent) with `store`
// as one published change and echoes it.
Handler debugSwitch(config::Source& source, void (*store)(config::GlobalConfig&, std::string)) {
  return LoopbackOnly([&source, store](const Request& req, Response& res) {
    const std::string addr = req.get_param_value("addr");
    source.Update([&](config::GlobalConfig& c) { store(c, addr); });
    res.set_content(json(addr).dump(), kJson);
  });
}

void statusPage(const Request&, Response& res) {
  const std::string_view page = StatusPage();
  res.set_content(page.data(), page.size(), kHtml);
}

}  // namespace

Routes::Routes(const HttpDeps& deps)
    : deps_(deps), stats_(deps.stats, deps.transferPool, deps.hbsPool, self_), pprof_(deps.clock) {}

void Routes::reload(Response& res) {
  Status loaded = config::ReloadConfig(deps_.config, "[http][router]", deps_.initLog);
  if (!loaded.ok()) {
    res.status = kServerError;
    res.set_content(loaded.error().message, kText);
    return;
  }
  res.set_content("ok", kText);
}

void Routes::cache(const Request& req, Response& res) {
  const std::string type = req.get_param_value("type");
  if (type == "disk") {
    res.set_content(DiskCacheJson(deps_.disk.GetDiskStats()), kJson);
  } else if (type == "proc") {
    res.set_content(ProcCacheJson(deps_.cpu.GetProcStats()), kJson);
  } else {
    res.set_content(json("No this Map").dump(), kJson);
  }
}

void Routes::exposition(Response& res) {
  auto cfg = deps_.config.Get();
  AgentReadings readings;
  if (deps_.delivery) {
    readings.delivery = deps_.delivery();
  }
  readings.primary = ReadSpillBacklog(cfg->Resend().datadir);
  readings.hasGray = !cfg->Transfer().gray.empty();
  if (readings.hasGray) {
    readings.gray = ReadSpillBacklog(cfg->Resend().datadirgray);
  }
  res.set_content(Exposition(deps_.gauges.Registry(), deps_.stats, readings), kExpositionType);
}

// Inline routes answer from memory and /proc/self; the others may wait on a
// lock, a file or a remote call, and run off the server's loop.
void Routes::Register(Router& router) {
  pprof_.Register(router);
  router.GetInline("/api", [](const Request&, Response& res) { res.set_content(routeList().dump(), kJson); });
  router.Get("/debug/transfer", debugSwitch(deps_.config, [](config::GlobalConfig& c, std::string addr) {
               if (!c.transfer) c.transfer.emplace();
               c.transfer->ns = std::move(addr);
             }));
  router.Get("/debug/zk",
             debugSwitch(deps_.config, [](config::GlobalConfig& c, std::string addr) { c.zk = std::move(addr); }));
  router.GetInline("/api/config", [this](const Request&, Response& res) {
    res.set_content(config::ToJson(*deps_.config.Get()), kJson);
  });
  router.GetInline("/api/collect",
                   [](const Request&, Response& res) { res.set_content(define::MetricOverviewJson(), kJson); });
  router.GetInline("/api/version", [](const Request&, Response& res) {
    json version = {{"commitNo", CommitNo()}, {"status", "running"}, {"version", cron::kAgentVersion}};
    res.set_content(version.dump(), kJson);
  });
  router.GetInline("/api/stats", [this](const Request&, Response& res) { res.set_content(stats_.Build(), kJson); });
  router.Get("/api/reload", LoopbackOnly([this](const Request&, Response& res) { reload(res); }));
  // Reads the spill directories and the send queue. "/metrics" is where a
  // Prometheus scrape looks by default.
  router.Get("/api/metrics", [this](const Request&, Response& res) { exposition(res); });
  router.Get("/metrics", [this](const Request&, Response& res) { exposition(res); });
  router.GetInline("/api/cache", [this](const Request& req, Response& res) { cache(req, res); });
  // The status page and its data, for a person on this host; the page is also
  // the root there, while a caller from the network finds no root at all.
  router.GetInline("/status", LoopbackOnly(statusPage));
  router.GetInline("/", [](const Request& req, Response& res) {
    if (!IsLoopbackPeer(req.remote_addr)) {
      res.status = kNotFound;
      return;
    }
    statusPage(req, res);
  });
  router.Get("/status/data", LoopbackOnly([this](const Request&, Response& res) {
               res.set_header("Cache-Control", "no-store");
               res.set_content(StatusDataJson(deps_), kJson);
             }));
  if (deps_.registerPush) {
    deps_.registerPush(router);
  }
}

}  // namespace agent::http
