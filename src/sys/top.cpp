/*
 * Ranks the processes of a table reading by CPU use and fills in the details of the few at the
 * head. The ranking needs only the readings already in memory; the user's id and the descriptor
 * count are read from the process directory afterwards, and just for the processes that won a
 * place, which keeps the cost low on a host with many processes. Those late reads can find a
 * process gone although the reading still holds it.
 */
#include "sys/top.h"

#include <dirent.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/file.h"
#include "log/log.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

constexpr size_t kTopCount = 5;
constexpr size_t kUserColumn = 8;

struct Ranked {
  // Points into the reading's rows, so the reading must outlive the ranking.
  const ProcessRow* row;
  double cpu;
};

// The process name as top's last column showed it, split into words: its
// first word.
std::string commandWord(const std::string& comm) {
  const std::vector<std::string_view> words = Fields(comm);
  // A blank name has no words and gives the empty string.
  return words.empty() ? std::string() : std::string(words[0]);
}

}  // namespace

FdCounter ProcFdCounter(std::string procRoot) {
  return [procRoot = std::move(procRoot)](std::string_view pid) -> int64_t {
    // Anything but a process id names no descriptor directory, as for ls.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    DIR* dir = ::opendir((procRoot + "/" + std::string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    // "." and ".." are counted like the rest, so a process with 3 open descriptors gives 5.
    int64_t entries = 0;
    while (::readdir(dir) != nullptr) ++entries;
    ::closedir(dir);
    return entries;
  };
}

std::vector<std::pair<uint32_t, std::string>> ParsePasswd(std::string_view text) {
  std::vector<std::pair<uint32_t, std::string>> users;
  for (std::string_view line : Lines(text)) {
    const size_t first = line.find(':');
    // A colon that is not found carries npos on to `third`, so one test below catches a line with
    // too few fields.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos || first == 0) continue;
    // In "bob:x:1000:..." the colons stand at 3, 5 and 10, which cuts out "1000".
    Result<uint64_t> uid = ParseUint(line.substr(second + 1, third - second - 1));
    if (!uid.ok() || uid.value() > UINT32_MAX) continue;
    users.emplace_back(static_cast<uint32_t>(uid.value()), std::string(line.substr(0, first)));
  }
  return users;
}

Result<uint32_t> ParseStatusEffectiveUid(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    if (line.substr(0, 4) != "Uid:") continue;
    const std::vector<std::string_view> words = Fields(line.substr(4));
    // A Uid line with fewer than two numbers ends the search and gives the same error as a missing
    // line.
    if (words.size() < 2) break;
    // The first number is the real uid: "Uid: 1000 0 0 0" gives 0.
    Result<uint64_t> uid = ParseUint(words[1]);
    if (!uid.ok()) return uid.error();
    if (uid.value() > UINT32_MAX) return Error{"uid out of range: \"" + std::string(words[1]) + "\""};
    return static_cast<uint32_t>(uid.value());
  }
  return Error{"no Uid line in status"};
}

std::string TopUserColumn(std::string name) {
  // "administrator" becomes "adminis+", while a name of exactly 8 characters stays whole.
  if (name.size() > kUserColumn) name = name.substr(0, kUserColumn - 1) + "+";
  return name;
}

double TopCpuPercent(const PidStat& now, const ProcessSnapshot& nowReading, const ProcessSnapshot* before,
                     const ProcUnits& units) {
  const uint64_t ticks = now.Utime + now.Stime;
  if (before != nullptr) {
    // The binary search relies on the rows being in ascending pid order.
    const auto it = std::lower_bound(before->Rows.begin(), before->Rows.end(), now.Pid,
                                     [](const ProcessRow& row, int32_t pid) { return row.Pid < pid; });
    // The same pid with the same start is the same process.
    if (it != before->Rows.end() && it->Pid == now.Pid && it->Stat.ok() && it->Stat.value().StartTime == now.StartTime) {
      // Comparing the start times as well keeps a reused pid from being measured against the ticks
      // of the process that had it before.
      const PidStat& then = it->Stat.value();
      // 500 ticks then and 800 now, 10 seconds apart at 100 ticks per second, are 3 CPU seconds or
      // 30 percent. The steady clock is used so that setting the wall clock does not distort the
      // interval.
      return CpuPercentBetween(then.Utime + then.Stime, ticks, nowReading.TakenAt - before->TakenAt,
                               units.ticksPerSecond);
    }
  }
  // Without a boot time the process's age is unknown, and without a tick rate the division below
  // is impossible.
  if (!nowReading.BootTime.ok() || units.ticksPerSecond <= 0) return 0;
  // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second are
  // 123450 ms after boot.
  const auto started = std::chrono::seconds(nowReading.BootTime.value()) +
                       std::chrono::milliseconds(now.StartTime * 1000 / static_cast<uint64_t>(units.ticksPerSecond));
  // The start is in Unix time here, so the wall-clock time of the reading is the one to subtract
  // from.
  return CpuPercentBetween(0, ticks, nowReading.TakenAtWall.time_since_epoch() - started, units.ticksPerSecond);
}

Result<std::vector<TopUsage>> Top(const ProcessReading& reading, const HostPaths& paths, const FdCounter& countFds,
                                  const ProcUnits& units) {
  const ProcessSnapshot& now = *reading.Now;
  if (!now.MemTotalKb.ok()) return now.MemTotalKb.error();
  std::vector<Ranked> ranked;
  ranked.reserve(now.Rows.size());
  for (const ProcessRow& row : now.Rows) {
    // A process whose stat could not be read, for instance because it ended during the reading,
    // has no CPU use to rank.
    if (!row.Stat.ok() || commandWord(row.Stat.value().Comm) == "top") continue;
    ranked.push_back({&row, TopCpuPercent(row.Stat.value(), now, reading.Before.get(), units)});
  }
  const size_t taken = std::min(kTopCount, ranked.size());
  // Sorts only the places that are kept; the pid decides between equal CPU shares, so the order is
  // the same for the same numbers.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(taken), ranked.end(),
                    [](const Ranked& a, const Ranked& b) { return a.cpu != b.cpu ? a.cpu > b.cpu : a.row->Pid < b.row->Pid; });
  ranked.resize(taken);

  std::unordered_map<uint32_t, std::string> users;
  if (!ranked.empty()) {
    // Without a passwd file every user shows as its number, as for top.
    Result<std::string> passwd = file::ToString(paths.Root("etc/passwd"));
    if (passwd.ok()) {
      // try_emplace keeps the first name when several lines share a uid.
      for (auto& [uid, name] : ParsePasswd(passwd.value())) users.try_emplace(uid, std::move(name));
    }
  }
  std::vector<TopUsage> usages;
  for (const Ranked& r : ranked) {
    const PidStat& stat = r.row->Stat.value();
    const std::string statusPath = paths.Proc(std::to_string(r.row->Pid) + "/status");
    Result<std::string> status = file::ToString(statusPath);
    // A failed read and a status text without a usable uid end in the same error path.
    Result<uint32_t> uid = status.ok() ? ParseStatusEffectiveUid(status.value()) : Result<uint32_t>(status.error());
    if (!uid.ok()) {
      log::ERRORF("[sys][Top] read %s failed, error:%s", statusPath.c_str(), uid.error().message.c_str());
      continue;
    }
    TopUsage usage;
    usage.Pid = static_cast<uint32_t>(r.row->Pid);
    const auto user = users.find(uid.value());
    usage.User = TopUserColumn(user != users.end() ? user->second : std::to_string(uid.value()));
    usage.Cpu = r.cpu;
    // 25600 resident pages of 4096 bytes are 100 MiB; with a MemTotal of 1024000 KiB that gives 10
    // percent.
    usage.Mem = static_cast<double>(stat.RssPages) * static_cast<double>(units.pageSize) * 100 /
                (static_cast<double>(now.MemTotalKb.value()) * 1024);
    usage.File = static_cast<double>(countFds(std::to_string(r.row->Pid)));
    usage.Process = commandWord(stat.Comm);
    usages.push_back(std::move(usage));
  }
  return usages;
}

}  // namespace agent::sys
