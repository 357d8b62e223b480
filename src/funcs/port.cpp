#include "funcs/port.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/port_sockets.h"

namespace agent::funcs {

CollectResult PortMetrics(const std::vector<uint32_t>& ports, const sys::HostPaths& paths) {
  std::vector<MetricValuePtr> values;
  if (ports.empty()) return values;
  Result<sys::LocalPorts> sockets = sys::ReadLocalPorts(paths);
  if (!sockets.ok()) {
    log::ERRORF("[sys][PortMetrics] read socket tables failed, error:%s", sockets.error().message.c_str());
    return values;
  }
  for (uint32_t port : ports) {
    const bool alive = sockets.value().count(port) != 0;
    values.push_back(NewMetricValue(define::PortAlive, alive ? 1 : 0, "gauge", {"port=" + std::to_string(port)}));
  }
  return values;
}

}  // namespace agent::funcs
