#include "funcs/port.h"

#include <chrono>

#include "define/names.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

constexpr std::chrono::milliseconds kPortCmdTimeout{5000};

}  // namespace

std::string PortCountCmd(uint32_t port) {
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

CollectResult PortMetrics(const std::vector<uint32_t>& ports, const sys::ShellRunner& run) {
  std::vector<MetricValuePtr> values;
  for (uint32_t port : ports) {
    const std::string text = PortCountCmd(port);
    sys::ShellRun got = run(text, kPortCmdTimeout);
    if (got.result.timedOut) {
      log::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", text.c_str());
    }
    if (!got.result.err.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", text.c_str(),
                  got.result.err.error().message.c_str());
      break;
    }
    Result<double> count = sys::ParseFloat(sys::TrimSpace(got.output));
    const bool alive = count.ok() && count.value() != 0;
    values.push_back(NewMetricValue(define::PortAlive, alive ? 1 : 0, "gauge", {"port=" + std::to_string(port)}));
  }
  return values;
}

}  // namespace agent::funcs
