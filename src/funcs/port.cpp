/*
 * Looks up each monitored port in one reading of the socket tables and emits 1 or 0 for it.
 */
#include "funcs/port.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"

namespace agent::funcs {

CollectResult PortMetrics(const std::vector<uint32_t>& ports, sys::SocketTableReader& sockets) {
  std::vector<MetricValuePtr> values;
  // Without ports the socket tables are not even requested.
  if (ports.empty()) return values;
  Result<std::shared_ptr<const sys::SocketTables>> tables = sockets.Current();
  if (!tables.ok()) {
    log::ERRORF("[sys][PortMetrics] read socket tables failed, error:%s", tables.error().message.c_str());
    return values;
  }
  // A port listed twice gives two values with the same tag.
  for (uint32_t port : ports) {
    const bool alive = tables.value()->Ports.count(port) != 0;
    values.push_back(NewMetricValue(define::PortAlive, alive ? 1 : 0, "gauge", {"port=" + std::to_string(port)}));
  }
  return values;
}

}  // namespace agent::funcs
