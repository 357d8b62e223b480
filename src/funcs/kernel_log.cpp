/*
 * Turns kernel log lines into keyword alarm values. KernelLogFollower feeds each line to
 * HandleLine, which appends matched rows to the KernelLogAlarm; the KernelLog collector drains
 * that record, and its lock is what lets the two run on different threads. The time of the last
 * handled line is saved so that a restart, which reads the log from its start, skips older lines.
 */
#include "funcs/kernel_log.h"

#include <cstdio>

#include "define/names.h"
#include "funcs/kernel_log_record.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "sys/file_follower.h"
#include "sys/host_paths.h"

namespace agent::funcs {

void KernelLogAlarm::appendData(std::string data) {
  std::unique_lock lock(mu_);
  Items_.push_back(std::move(data));
}

CollectResult KernelLog(KernelLogAlarm& alarm, const config::KlogConfCache& klog) {
  const std::vector<config::KlogConf> rows = klog.Items();
  // TakeWith empties the record whatever the callback returns, so matches are discarded when there
  // are no rows or their row has gone. Items a, a, b with rows a, b, c give 1, 1 for a, 1 for b
  // and 0 for c.
  return alarm.TakeWith([&rows](const std::vector<std::string>& items) -> CollectResult {
    if (rows.empty()) return std::nullopt;
    std::vector<MetricValuePtr> values;
    for (const config::KlogConf& row : rows) {
      const std::vector<std::string> tags = {"type=" + row.ShortName};
      size_t matches = 0;
      for (const std::string& item : items) {
        if (item != row.Name) continue;
        values.push_back(NewMetricValue(define::KernelLog, 1, "gauge", tags));
        ++matches;
      }
      if (matches == 0) values.push_back(NewMetricValue(define::KernelLog, 0, "gauge", tags));
    }
    return values;
  });
}

// deps_ is declared before follower_ and so is initialised first; the path is read from it because
// the parameter has been moved from.
KernelLogFollower::KernelLogFollower(Deps deps)
    : deps_(std::move(deps)),
      follower_(std::make_unique<sys::FileFollower>(deps_.messagesPath,
                                                    [this](std::string_view line) { HandleLine(line); })) {}

// Defined here because destroying the unique_ptr needs the complete FileFollower, which the header
// only declares.
KernelLogFollower::~KernelLogFollower() = default;

void KernelLogFollower::Stop() { follower_->Stop(); }

void KernelLogFollower::Run() {
  // The refresh that marks the rows received also wakes this wait.
  deps_.klog.KlogConfInited.wait(false);
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  // Must precede the follow: with lastTime_ still 0, old lines would be matched again.
  LoadProgress();
  Status followed = follower_->Run();
  if (!followed.ok()) {
    std::printf("[sys][CollectKernelLog] follow %s failed: %s\n", deps_.messagesPath.c_str(),
                followed.error().message.c_str());
    std::fflush(stdout);
  }
}

void KernelLogFollower::LoadProgress() {
  Result<int64_t> last = readOrWriteData(0, 0, deps_.recordDir);
  lastTime_ = last.ok() ? last.value() : 0;
}

const KeywordMatcher& KernelLogFollower::currentMatcher() {
  std::vector<config::KlogConf> rows = deps_.klog.Items();
  // Rebuilt only when the patterns change. reportedPatterns_ belongs to the follower, so it
  // carries over to the new matcher.
  if (!matcher_ || !SamePatterns(matcher_->Rows(), rows)) {
    matcher_ = std::make_unique<KeywordMatcher>(std::move(rows), reportedPatterns_);
  }
  return *matcher_;
}

void KernelLogFollower::HandleLine(std::string_view line) {
  std::optional<klogInfo> info = analysisKlogString(line, deps_.zone);
  if (!info) return;
  // Equal times pass, so lines sharing a timestamp are all handled: with 100 saved, 99 is skipped
  // and 100 is matched.
  if (info->timeStamp < lastTime_) {
    log::DEBUGF("[sys][CollectKernelLog] Ignore this log,%lld < %lld\n", static_cast<long long>(info->timeStamp),
                static_cast<long long>(lastTime_));
    return;
  }
  if (std::optional<std::string> matched = currentMatcher().errorKeywordMatch(info->message)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", std::string(line).c_str());
    deps_.alarm.appendData(std::move(*matched));
  }
  // Moves on for unmatched lines too. A failed save is only logged, and this run continues with
  // the value in memory.
  lastTime_ = info->timeStamp;
  Result<int64_t> saved = readOrWriteData(lastTime_, 1, deps_.recordDir);
  if (!saved.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", saved.error().message.c_str());
  }
}

std::string MessagesPath(const sys::HostPaths& paths) { return paths.Root("/var/log/messages"); }

}  // namespace agent::funcs
