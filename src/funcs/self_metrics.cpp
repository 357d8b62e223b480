#include "funcs/self_metrics.h"

#include <cstdio>

#include <re2/re2.h>

#include "common/file.h"
#include "config/config.h"
#include "define/names.h"
#include "funcs/cmd.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "metrics/stats.h"
#include "plugins/command.h"
#include "sys/numbers.h"
#include "sys/shell_run.h"
#include "sys/text.h"

namespace agent::funcs {
bool CheckAddr(const std::string& wholePath, std::chrono::milliseconds limit) {
  static const RE2 url(R"(^https?://[^/?#]+.*$)");
  if (!RE2::FullMatch(wholePath, url)) return false;
  // curl runs as a child, so the TLS library never loads into the agent. It
  // is started directly, the URL one argument of its own, with no shell
  // between. Any HTTP answer counts (no --fail), redirects are followed but
  // only to http and https, no configuration file or proxy of the
  // environment is read, and certificates are checked. The runner kills it
  // at the limit should its own time-out not end it first.
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(limit.count()) / 1000);
  plugins::Command curl("curl", {"--disable", "--silent", "--output", "/dev/null", "--location", "--proto",
                                 "=http,https", "--proto-redir", "=http,https", "--noproxy", "*", "--max-time",
                                 seconds, "--url", wholePath});
  curl.Start();
  const plugins::RunResult run = plugins::CmdRunWithTimeout(curl, limit, plugins::NewJobId());
  return !run.timedOut && run.err.ok();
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
