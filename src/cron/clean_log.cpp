/*
 * Trims the log directory in passes spaced 600 seconds apart. A pass lists the directory in full,
 * then deletes in two steps: files with the prefix whose modification time lies before the cutoff,
 * whatever the rest of their name, and then the lowest-ranked of the remaining files whose names
 * parse completely. Since the listing is finished before the first removal, deletions never
 * disturb the iteration. A path or listing error ends the pass with nothing deleted, while a
 * failed removal is logged and the pass goes on.
 */
#include "cron/clean_log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/duration.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinRetentionSeconds = 3600;
constexpr auto kCleanPeriod = std::chrono::seconds(600);
// The log writer's defaults for an empty directory and suffix: the files to
// clean are where the writer puts them.
constexpr std::string_view kDefaultLogDir = "log";
constexpr std::string_view kDefaultLogSuffix = ".log";

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void Remove(const fs::path& path) {
  std::error_code ec;
  // fs::remove returns false without an error when the file does not exist, so a file already gone
  // takes the success branch.
  if (!fs::remove(path, ec) && ec) {
    log::ERRORF("[cron][CleanLog] remove log %s failed: %s\n", path.c_str(), ec.message().c_str());
    return;
  }
  log::INFOF("[cron][CleanLog] remove log %s success\n", path.c_str());
}

struct RankedFile {
  LogFileRank rank;
  fs::path path;
};

}  // namespace

std::optional<LogFileRank> ParseLogFileName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (prefix.empty() || !name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (!name.ends_with(suffix)) return std::nullopt;
  // For prefix "agent" and suffix ".log", "agent202405010.log" leaves "202405010": date 20240501,
  // index 0.
  name.remove_suffix(suffix.size());
  // Eight date digits and at least one index digit.
  if (name.size() < 9 || !AllDigits(name)) return std::nullopt;
  LogFileRank rank;
  std::string_view date = name.substr(0, 8);
  std::string_view index = name.substr(8);
  std::from_chars(date.data(), date.data() + date.size(), rank.date);
  // A plausible date tells the agent's files from those of a longer prefix
  // ("agent" against "agent1..."), which would otherwise rank as newest.
  const uint64_t month = rank.date / 100 % 100;
  // 20240501 gives month 5 and day 1. With prefix "agent", "agent1202405010.log" yields the date
  // 12024050, whose month 40 rejects it.
  const uint64_t day = rank.date % 100;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), rank.index);
  // An index too large for 64 bits is refused here, so such a file is never ranked and only its
  // age can remove it.
  if (ec != std::errc() || end != index.data() + index.size()) return std::nullopt;
  return rank;
}

void CleanLogPass(config::Source& config, Clock& clock) {
  const auto cfg = config.Get();
  const config::LogSection& settings = cfg->Log();
  const std::string prefix = settings.logprefix;
  if (prefix.empty()) return;

  int64_t retention = settings.logretention;
  if (retention < kMinRetentionSeconds) {
    config.Update([](config::GlobalConfig& c) {
      // Tested again inside the update, as the value may have changed since it was read.
      if (c.log && c.log->logretention < kMinRetentionSeconds) c.log->logretention = kMinRetentionSeconds;
    });
    retention = kMinRetentionSeconds;
  }

  std::error_code ec;
  const std::string dirName = settings.logdir.empty() ? std::string(kDefaultLogDir) : settings.logdir;
  const fs::path dir = fs::absolute(dirName, ec).lexically_normal();
  if (ec) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  // The constructor and increment both report through ec, so a failure halfway ends the loop and
  // the partial listing is dropped below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    log::ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }

  const std::string suffix = settings.logsuffix.empty() ? std::string(kDefaultLogSuffix) : settings.logsuffix;
  const auto cutoff = clock.Now() - ConfiguredSeconds(retention);
  std::vector<RankedFile> ranked;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || entry.is_directory(ec)) continue;
    const auto mtime = entry.last_write_time(ec);
    if (ec) continue;  // gone meanwhile, or unreadable: nothing to decide on
    // The file clock may count from another epoch than the system clock, hence the conversion
    // before comparing.
    if (std::chrono::file_clock::to_sys(mtime) < cutoff) {
      Remove(dir / name);
      continue;
    }
    if (auto rank = ParseLogFileName(name, prefix, suffix)) ranked.push_back({*rank, dir / name});
  }

  // Keep the newest N files; the one being written is always among them.
  if (settings.logsize <= 0) return;
  // A total of 1000 and a size of 300 keep 3 files; a total below the size gives 0, raised to 1.
  const auto keep = static_cast<size_t>(std::max<int64_t>(settings.logtotalsize / settings.logsize, 1));
  if (ranked.size() <= keep) return;
  std::sort(ranked.begin(), ranked.end(), [](const RankedFile& a, const RankedFile& b) { return a.rank > b.rank; });
  for (size_t i = keep; i < ranked.size(); ++i) Remove(ranked[i].path);
}

void CleanLog(config::Source& config, TimerService& timers, const Executor& run) {
  // config is captured by reference and must outlive the job.
  AddPooledJob(timers, run, std::chrono::nanoseconds(0), [&config]() -> std::optional<std::chrono::nanoseconds> {
    CleanLogPass(config, SystemClock());
    return kCleanPeriod;
  });
}

}  // namespace agent::cron
