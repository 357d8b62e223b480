#pragma once

// Kernel-log keyword alarms. The follower reads "/var/log/messages" from its
// start and across rotations, matches every kernel line against the keyword
// rows and records the matched rows in the alarm record; the KernelLog
// collector turns the record into one value per keyword and empties it.

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/klog_conf.h"
#include "funcs/collector.h"
#include "funcs/kernel_log_match.h"
#include "funcs/kernel_log_parse.h"

namespace agent::sys {
class FileFollower;
struct HostPaths;
}  // namespace agent::sys

namespace agent::funcs {

// The matched rows since the last collector run (the agent's
// `KernelLogCollector`): one `Name` per matching line, in order of arrival.
class KernelLogAlarm {
 public:
  void appendData(std::string data);
  // Runs `use` on the items under the exclusive lock, then empties them.
  template <typename Use>
  auto TakeWith(Use use) {
    std::unique_lock lock(mu_);
    auto result = use(static_cast<const std::vector<std::string>&>(Items_));
    Items_.clear();
    return result;
  }

 private:
  std::shared_mutex mu_;
  std::vector<std::string> Items_;  // guarded by mu_
};

// The collector: for every keyword row in order, one "sys.host.kernel.log" = 1
// per recorded match, or a single 0 when it had none, tagged "type=" and the
// row's ShortName; then the record is emptied. No list without rows.
CollectResult KernelLog(KernelLogAlarm& alarm, const config::KlogConfCache& klog);

// The follower (the agent's `CollectKernelLog`).
class KernelLogFollower {
 public:
  struct Deps {
    config::KlogConfCache& klog;
    KernelLogAlarm& alarm;
    std::string messagesPath;  // the followed file
    std::string recordDir;     // where "kernel.record" lives: the log directory
    LocalZone zone;
  };
  explicit KernelLogFollower(Deps deps);
  ~KernelLogFollower();

  // Waits until the keyword rows are marked received, reads the progress file
  // and follows the messages file until Stop(). When following cannot start
  // the error is printed to standard output and Run returns.
  void Run();
  // Ends a running follow; the wait for the rows is not interrupted.
  void Stop();

  // Seeds the last time from the progress file (0 when it cannot be read).
  void LoadProgress();
  // One line of the followed file: a kernel line at or after the last time is
  // matched, recorded on a match, and moves the progress file on.
  void HandleLine(std::string_view line);

 private:
  const KeywordMatcher& currentMatcher();

  Deps deps_;
  int64_t lastTime_ = 0;
  std::set<std::string> reportedPatterns_;
  std::unique_ptr<KeywordMatcher> matcher_;
  std::unique_ptr<sys::FileFollower> follower_;
};

// The followed file of a host: "/var/log/messages" under its root filesystem.
std::string MessagesPath(const sys::HostPaths& paths);

}  // namespace agent::funcs
