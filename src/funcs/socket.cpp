#include "funcs/socket.h"

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "plugins/command.h"
#include "sys/socket_stat.h"

namespace agent::funcs {

CollectResult SocketStatSummaryMetrics() {
  return SocketStatSummaryMetricsWith(sys::kSocketStatCmd, plugins::kCmdTimeout);
}

CollectResult SocketStatSummaryMetricsWith(const std::string& cmdText, std::chrono::milliseconds timeout) {
  Result<sys::SocketStates> read = sys::SocketStatSummaryWith(cmdText, timeout);
  if (!read.ok()) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", read.error().message);
    return std::nullopt;
  }
  sys::SocketStates& states = read.value();
  const std::vector<std::string> noTags;
  return std::vector<MetricValuePtr>{
      NewMetricValue(define::TcpEstablishCount, states["ESTAB"], "gauge", noTags),
      NewMetricValue(define::TcpTimeWaitCount, states["TIME-WAIT"], "gauge", noTags),
      NewMetricValue(define::TcpCloseWaitCount, states["CLOSE-WAIT"], "gauge", noTags),
  };
}

}  // namespace agent::funcs
