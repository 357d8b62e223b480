#include "funcs/self_metrics.h"

#include <httplib.h>

#include <future>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "common/file.h"
#include "config/config.h"
#include "define/names.h"
#include "funcs/cmd.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/stats.h"
#include "sys/numbers.h"
#include "sys/shell_run.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

bool get(const std::string& wholePath, std::chrono::milliseconds limit) {
  static const RE2 url(R"(^(https?://[^/?#]+)(.*)$)");
  std::string origin;
  std::string path;
  if (!RE2::FullMatch(wholePath, url, &origin, &path)) return false;
  if (path.empty() || path[0] != '/') path = "/" + path;
  httplib::Client client(origin);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds);
  client.set_connection_timeout(seconds.count(), micros.count());
  client.set_read_timeout(seconds.count(), micros.count());
  client.set_write_timeout(seconds.count(), micros.count());
  client.set_follow_location(true);
  return static_cast<bool>(client.Get(path));
}

}  // namespace

bool CheckAddr(const std::string& wholePath, std::chrono::milliseconds limit) {
  // The client bounds each step, not the whole (a slow name lookup, a redirect
  // chain): the GET runs on a task of its own, which ends by its own time-outs
  // after an answer that came too late is no longer waited for.
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answered->get_future();
  std::thread([answered, wholePath, limit] { answered->set_value(get(wholePath, limit)); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return false;
  return result.get();
}

CollectResult AgentAddrResolution(const config::Source& config) {
  const bool ok = CheckAddr(config.Get()->Plugin().wget);
  return std::vector<MetricValuePtr>{NewMetricValue(define::AgentAddrResolution, ok ? 0 : 1, "gauge", {})};
}

CollectResult AgentRetry(const metrics::Stats& stats) {
  return std::vector<MetricValuePtr>{
      NewMetricValue(define::AgentRetry, static_cast<double>(stats.TransferRetryNum.load()), "gauge", {}),
      NewMetricValue(define::AgentGrayRetry, static_cast<double>(stats.TransferGrayRetryNum.load()), "gauge", {}),
  };
}

std::string SpillSizeCmd(const std::string& dir) {
  return "du -b " + sys::ShellQuote(dir) + " | awk '{print int($1/1024/1024)}'";
}

CollectResult FilledDataMetrics(const config::Source& config) {
  const std::string dir = config.Get()->Resend().datadir;
  double mib = 0;
  if (file::IsExist(dir)) {
    Result<std::string> out = getCmdOutBytes(SpillSizeCmd(dir));
    Result<double> size = out.ok() ? sys::ParseFloat(sys::TrimSpace(out.value())) : Result<double>(out.error());
    if (size.ok()) {
      mib = size.value();
    } else {
      log::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", size.error().message);
    }
  }
  return std::vector<MetricValuePtr>{NewMetricValue(define::FilledDataVolume, mib, "gauge", {})};
}

}  // namespace agent::funcs
