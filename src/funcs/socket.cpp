/*
 * Turns the cycle's socket table reading into three gauges of TCP states. A failed reading is
 * logged and gives no list.
 */
#include "funcs/socket.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"

namespace agent::funcs {

CollectResult SocketStatSummaryMetrics(sys::SocketTableReader& sockets) {
  Result<std::shared_ptr<const sys::SocketTables>> read = sockets.Current();
  if (!read.ok()) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", read.error().message);
    return std::nullopt;
  }
  // Copied because the shared tables are const, while a lookup with [] may add a missing state,
  // which then counts 0.
  sys::SocketStates states = read.value()->TcpStates;
  const std::vector<std::string> noTags;
  return std::vector<MetricValuePtr>{
      NewMetricValue(define::TcpEstablishCount, states["ESTAB"], "gauge", noTags),
      NewMetricValue(define::TcpTimeWaitCount, states["TIME-WAIT"], "gauge", noTags),
      NewMetricValue(define::TcpCloseWaitCount, states["CLOSE-WAIT"], "gauge", noTags),
  };
}

}  // namespace agent::funcs
