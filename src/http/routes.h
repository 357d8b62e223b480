#pragma once

// The routes of the local API, registered alike on every listener: the route
// list, configuration, catalogue, version, statistics, exposition, sampler
// histories, the reload, the two debug switches, the status page and the
// profiling routes.

#include <httplib.h>

#include "http/deps.h"
#include "http/pprof.h"
#include "http/stats_report.h"
#include "sys/self_process.h"

namespace agent::http {

class Routes {
 public:
  explicit Routes(const HttpDeps& deps);
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Adds every route to `server`, the push routes through the deps' hook.
  void Register(httplib::Server& server);
  // Only the profiling routes, for the mini-host relay's listener.
  void RegisterPprof(httplib::Server& server) { pprof_.Register(server); }

 private:
  void reload(httplib::Response& res);
  void cache(const httplib::Request& req, httplib::Response& res);
  void exposition(httplib::Response& res);

  const HttpDeps& deps_;
  sys::SelfProcess self_;
  StatsReport stats_;
  Pprof pprof_;
};

}  // namespace agent::http
