#pragma once

// The routes of the local API, registered alike on every listener: the route
// list, configuration, catalogue, version, statistics, exposition (also at
// "/metrics"), sampler histories, the reload, the two debug switches, the
// status page (also at "/" for callers on this host) and the profiling routes.

#include "http/deps.h"
#include "http/pprof.h"
#include "http/router.h"
#include "http/stats_report.h"
#include "sys/self_process.h"

namespace agent::http {

class Routes {
 public:
  explicit Routes(const HttpDeps& deps);
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Adds every route to `router`, the push routes through the deps' hook.
  void Register(Router& router);
  // Only the profiling routes, for the mini-host relay's listener.
  void RegisterPprof(Router& router) { pprof_.Register(router); }

 private:
  void reload(Response& res);
  void cache(const Request& req, Response& res);
  void exposition(Response& res);

  const HttpDeps& deps_;
  sys::SelfProcess self_;
  StatsReport stats_;
  Pprof pprof_;
};

}  // namespace agent::http
