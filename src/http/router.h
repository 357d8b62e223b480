#pragma once

// Method-and-path routing for the local API's listeners. A route's handler
// runs off the server's event loop unless it is registered as inline: only
// handlers that never wait (no remote call, no lock held by a slow task, no
// sleep) may run inline, since the loop serves every connection.

#include <map>
#include <string>
#include <utility>

#include "http/request.h"

namespace agent::http {

struct Route {
  Handler handler;
  bool inlined = false;
};

class Router {
 public:
  void Get(const std::string& path, Handler handler) { add("GET", path, std::move(handler), false); }
  void Post(const std::string& path, Handler handler) { add("POST", path, std::move(handler), false); }
  // For handlers that answer at once from memory.
  void GetInline(const std::string& path, Handler handler) { add("GET", path, std::move(handler), true); }

  // The route of exactly `method` and `path`; null when there is none (HEAD
  // included: it is not a GET).
  const Route* Find(const std::string& method, const std::string& path) const;

 private:
  void add(const std::string& method, const std::string& path, Handler handler, bool inlined);

  std::map<std::pair<std::string, std::string>, Route> routes_;
};

}  // namespace agent::http
