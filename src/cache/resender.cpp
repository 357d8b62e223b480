#include "cache/resender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include "cache/spill_expiry.h"
#include "cache/spill_names.h"
#include "cache/spill_writer.h"
#include "cache/undecodable_lines.h"
#include "common/file.h"
#include "config/config.h"
#include "log/log.h"
#include "proto/metric_value_json.h"
#include "proto/orvane3.pb.h"

namespace agent::cache {
namespace {

const char* directText(Direction direct) { return direct == Direction::kGray ? "gray" : ""; }

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The directory's modification time in nanoseconds, if it can be read.
std::optional<int64_t> DirModified(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return Nanos(st.st_mtim);
}

// A value to decode into: one a delivered chunk left behind (its strings keep
// their storage through the decoder's Clear), else a new one.
MetricValuePtr TakeSpare(Batch& spare) {
  if (spare.empty()) {
    return std::make_shared<MetricValue>();
  }
  MetricValuePtr value = std::move(spare.back());
  spare.pop_back();
  return value;
}

// The string storage a value holds, which a decode into it reuses.
std::size_t StringStorage(const MetricValue& value) {
  return value.metric().capacity() + value.endpoint().capacity() + value.tags().capacity() +
         value.metrictype().capacity();
}

// Keeps `value` for the next decode unless a sender still holds it or a huge
// line made its strings huge.
void Spare(MetricValuePtr value, Batch& spare) {
  if (value.use_count() == 1 && StringStorage(*value) <= Resender::kKeptStorageBytes) {
    spare.push_back(std::move(value));
  }
}

// Empties a delivered chunk into `spare`.
void KeepSpare(Batch& chunk, Batch& spare) {
  for (MetricValuePtr& value : chunk) {
    Spare(std::move(value), spare);
  }
  chunk.clear();
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A modification time this close to the present may still be shared by a
// change made after it was read (file systems stamp with a coarse clock, some
// in whole seconds), so it cannot vouch for an unchanged directory yet. Both
// sides are file-system time, hence the real clock.
constexpr int64_t kSettledNanos = 2'000'000'000;

bool Settled(int64_t modified) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now) - modified >= kSettledNanos;
}

}  // namespace

Resender::Resender(const DeliveryEnv& env, FileStateMap& states, std::atomic<int64_t>& latestFileName)
    : env_(env), states_(states), latestFileName_(latestFileName) {}

bool Resender::stillQuiet(const std::string& dataDir, int64_t now) const {
  if (!quiet_ || quiet_->dir != dataDir || states_.Changes() != quiet_->writes || now >= quiet_->nextChange) {
    return false;
  }
  auto cfg = env_.config->Get();
  if (cfg->Resend().splittime != quiet_->splitTime || cfg->Resend().retentiontime != quiet_->retentionTime) {
    return false;
  }
  return DirModified(dataDir) == quiet_->dirModified;
}

void Resender::Pass(const std::string& dataDir, Direction direct) { Send(dataDir, Look(dataDir, direct), direct); }

std::vector<int64_t> Resender::Look(const std::string& dataDir, Direction direct) {
  const int64_t now = env_.NowSeconds();
  if (stillQuiet(dataDir, now)) {
    return {};
  }
  quiet_.reset();
  // Read before the listing, so that a change during it shows next time.
  const uint64_t writes = states_.Changes();
  const std::optional<int64_t> modified = DirModified(dataDir);
  auto cfg = env_.config->Get();
  Listing listed = list(now, dataDir, direct);
  if (listed.eligible.empty() && modified && listed.nextChange && Settled(*modified)) {
    quiet_ =
        Quiet{dataDir, *modified, writes, cfg->Resend().splittime, cfg->Resend().retentiontime, *listed.nextChange};
  }
  return std::move(listed.eligible);
}

void Resender::Send(const std::string& dataDir, const std::vector<int64_t>& found, Direction direct) {
  if (found.empty()) {
    return;
  }
  latestFileName_.store(found.back());
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (env_.pauser->Stopping() || ReadThroughBuff(dataDir + "/" + std::to_string(*it), direct) == FileResult::kKept) {
      return;
    }
  }
}

std::vector<int64_t> Resender::getFileNameArr(int64_t nowTime, const std::string& dataDir, Direction direct) {
  return list(nowTime, dataDir, direct).eligible;
}

bool Resender::newlyUnreadable(const std::string& path) {
  if (!unreadable_.insert(path).second) {
    return false;
  }
  env_.stats->SpillUnreadableNum.fetch_add(1);
  return true;
}

void Resender::forgetVanished(const std::string& dataDir, const std::vector<DirEntry>& entries) {
  const std::string prefix = dataDir + "/";
  for (auto it = unreadable_.lower_bound(prefix); it != unreadable_.end() && it->starts_with(prefix);) {
    const std::string name = it->substr(prefix.size());
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const DirEntry& entry) { return entry.name == name; });
    it = listed ? std::next(it) : unreadable_.erase(it);
  }
}

bool Resender::expire(const std::string& dataDir, const std::string& name, Direction direct) {
  const std::string path = dataDir + "/" + name;
  Expiry expiry = RemoveExpired(path);
  if (!expiry.removed.ok()) {
    log::ERRORF("[cache][getFileNameArr]  remove file err: %s\n", expiry.removed.error().message.c_str());
    return false;
  }
  unreadable_.erase(path);
  if (!expiry.lines.ok()) {
    log::ERRORF("[cache][getFileNameArr] %s outlived the retention time: removed unsent, its lines uncounted: %s\n",
                path.c_str(), expiry.lines.error().message.c_str());
    return true;
  }
  (direct == Direction::kGray ? env_.stats->SpillExpiredGrayNum : env_.stats->SpillExpiredNum)
      .fetch_add(expiry.lines.value());
  log::ERRORF("[cache][getFileNameArr] %s outlived the retention time: removed unsent with %lld lines\n", path.c_str(),
              static_cast<long long>(expiry.lines.value()));
  return true;
}

Resender::Listing Resender::list(int64_t nowTime, const std::string& dataDir, Direction direct) {
  Listing listed;
  std::vector<int64_t>& result = listed.eligible;
  if (dataDir.empty() || !PathExists(dataDir)) {
    return listed;
  }
  auto names = ListDir(dataDir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", names.error().message.c_str());
    return listed;
  }
  forgetVanished(dataDir, names.value());
  // Without files every later pass finds the same until something changes.
  int64_t nextChange = std::numeric_limits<int64_t>::max();
  bool complete = true;
  auto cfg = env_.config->Get();
  const int64_t splitTime = cfg->Resend().splittime;
  const int64_t retentionTime = cfg->Resend().retentiontime;
  for (const DirEntry& entry : names.value()) {
    const std::string& name = entry.name;
    auto n = SpillFileSecond(entry);
    if (!n.ok()) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", name.c_str(), n.error().message.c_str());
      continue;
    }
    const int64_t age = nowTime - n.value();
    const bool writing = states_.GetFileState(name);
    if (writing) {
      complete = false;
    } else if (int64_t due = 0; age <= splitTime && !__builtin_add_overflow(n.value(), splitTime, &due) &&
                                due < std::numeric_limits<int64_t>::max()) {
      // Eligible, or (with a shorter retention) deleted, once older than the
      // split time.
      nextChange = std::min(nextChange, due + 1);
    }
    if (age > retentionTime) {
      // A file that may still take appends is never deleted under its writer,
      // whatever the retention says.
      if (writing || age <= splitTime) {
        continue;
      }
      // A stopping agent deletes nothing more: the stop's account must have
      // counted every file that is gone.
      if (env_.pauser->Stopping()) {
        complete = false;
        continue;
      }
      if (!expire(dataDir, name, direct)) {
        complete = false;  // tried again at the next pass
      }
      continue;
    }
    if (!writing && age > splitTime) {
      result.push_back(n.value());
    }
  }
  std::sort(result.begin(), result.end());
  if (complete) {
    listed.nextChange = nextChange;
  }
  return listed;
}

FileResult Resender::ReadThroughBuff(const std::string& path, Direction direct) {
  // Large reads: a read call per 4 KiB was a sixth of the time of a replay.
  auto reader = file::Reader::Open(path, kReadBufferSize);
  if (!reader.ok()) {
    if (newlyUnreadable(path)) {
      log::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", reader.error().message.c_str());
    }
    return FileResult::kUnreadable;
  }
  const int waitTime = kWaitTime;
  Batch chunk;
  chunk.reserve(kChunkSize);
  // A backlog runs to millions of lines: the line buffer and the values of
  // delivered chunks are used again, so a value costs no allocation.
  Batch spare;
  std::string line;
  UndecodableLines undecodable(path);
  for (;;) {
    auto more = file::ReadLine(*reader.value(), line);
    if (!more.ok()) {
      // A read that fails once fails again: the file is kept as it is, and
      // the older files are not held up by it.
      if (newlyUnreadable(path)) {
        log::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", more.error().message.c_str());
      }
      return FileResult::kUnreadable;
    }
    if (!more.value()) {
      break;
    }
    MetricValuePtr value = TakeSpare(spare);
    Status decoded = proto::MetricValueFromJson(line, *value);
    if (!decoded.ok()) {
      env_.stats->UnmarshalFailedNum.fetch_add(1);
      undecodable.Add(line, decoded.error().message);
    }
    if (line.capacity() > kKeptStorageBytes) {
      std::string().swap(line);
    }
    if (!decoded.ok()) {
      Spare(std::move(value), spare);
      continue;
    }
    chunk.push_back(std::move(value));
    if (chunk.size() < kChunkSize) {
      continue;
    }
    if (sendData(chunk, direct)) {
      if (!env_.PauseSeconds(env_.randInt(waitTime))) {
        return FileResult::kKept;
      }
    } else if (!persistentSend(chunk, direct, waitTime)) {
      return FileResult::kKept;
    }
    KeepSpare(chunk, spare);
  }
  unreadable_.erase(path);
  undecodable.End();

  if (!sendData(chunk, direct) && !persistentSend(chunk, direct, waitTime)) {
    return FileResult::kKept;
  }
  // A write that began after the listing may have appended lines this pass
  // never read: the file stays for the next pass rather than lose them.
  if (states_.GetFileState(NameOf(path))) {
    return FileResult::kKept;
  }
  if (::unlink(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
                ("remove " + path + ": " + std::generic_category().message(errno)).c_str());
  }
  env_.PauseSeconds(env_.randInt(waitTime));
  env_.PauseMillis(env_.randInt(1000));
  return FileResult::kDelivered;
}

bool Resender::persistentSend(const Batch& mvs, Direction direct, int waitTime) {
  while (!checkLatestFileChange()) {
    if (!env_.PauseSeconds(env_.randInt(waitTime))) {
      return false;
    }
    if (sendData(mvs, direct)) {
      return true;
    }
  }
  return false;
}

bool Resender::checkLatestFileChange() {
  std::vector<int64_t> arr =
      getFileNameArr(env_.NowSeconds(), env_.config->Get()->Resend().datadir, Direction::kPrimary);
  return !arr.empty() && arr.back() != latestFileName_.load();
}

bool Resender::sendData(const Batch& value, Direction direct) {
  const bool gray = direct == Direction::kGray;
  auto outcome = env_.ThreeAttempts(
      gray ? env_.stats->TransferGrayRetryNum : env_.stats->TransferRetryNum,
      [&](int attempt) { return gray ? env_.updateGray(value) : env_.update(value, attempt); },
      [&](int attempt) {
        log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
                    directText(direct));
      });
  if (outcome != DeliveryEnv::Outcome::kDelivered) {
    return false;
  }
  env_.stats->ResentNum.fetch_add(static_cast<int64_t>(value.size()));
  return true;
}

}  // namespace agent::cache
