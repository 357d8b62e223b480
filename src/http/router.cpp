/*
 * Keeps routes in a map keyed by the exact method and path.
 */
#include "http/router.h"

namespace agent::http {

const Route* Router::Find(const std::string& method, const std::string& path) const {
  auto it = routes_.find({method, path});
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::add(const std::string& method, const std::string& path, Handler handler, bool inlined) {
  // Registering the same pair again replaces the earlier handler and its inline flag.
  routes_[{method, path}] = Route{std::move(handler), inlined};
}

}  // namespace agent::http
