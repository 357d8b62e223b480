#include "cache/resender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include "cache/spill_names.h"
#include "cache/spill_writer.h"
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

// Empties a delivered chunk into `spare`, but for values a sender still holds.
void KeepSpare(Batch& chunk, Batch& spare) {
  for (MetricValuePtr& value : chunk) {
    if (value.use_count() == 1) {
      spare.push_back(std::move(value));
    }
  }
  chunk.clear();
}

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

void Resender::Pass(const std::string& dataDir, Direction direct) { Send(dataDir, Look(dataDir), direct); }

std::vector<int64_t> Resender::Look(const std::string& dataDir) {
  const int64_t now = env_.NowSeconds();
  if (stillQuiet(dataDir, now)) {
    return {};
  }
  quiet_.reset();
  // Read before the listing, so that a change during it shows next time.
  const uint64_t writes = states_.Changes();
  const std::optional<int64_t> modified = DirModified(dataDir);
  auto cfg = env_.config->Get();
  Listing listed = list(now, dataDir);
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
    if (env_.pauser->Stopping() || !ReadThroughBuff(dataDir + "/" + std::to_string(*it), direct)) {
      return;
    }
  }
}

std::vector<int64_t> Resender::getFileNameArr(int64_t nowTime, const std::string& dataDir) {
  return list(nowTime, dataDir).eligible;
}

Resender::Listing Resender::list(int64_t nowTime, const std::string& dataDir) {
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
      if (::unlink((dataDir + "/" + name).c_str()) != 0) {
        complete = false;  // tried again at the next pass
        log::ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
                    ("remove " + dataDir + "/" + name + ": " + std::generic_category().message(errno)).c_str());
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

bool Resender::ReadThroughBuff(const std::string& path, Direction direct) {
  // Large reads: a read call per 4 KiB was a sixth of the time of a replay.
  auto reader = file::Reader::Open(path, kReadBufferSize);
  if (!reader.ok()) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", reader.error().message.c_str());
    return false;
  }
  const int waitTime = kWaitTime;
  Batch chunk;
  chunk.reserve(kChunkSize);
  // A backlog runs to millions of lines: the line buffer and the values of
  // delivered chunks are used again, so a value costs no allocation.
  Batch spare;
  std::string line;
  for (;;) {
    auto more = file::ReadLine(*reader.value(), line);
    if (!more.ok()) {
      // A read that fails once fails again: end the pass, keep the file.
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", more.error().message.c_str());
      return false;
    }
    if (!more.value()) {
      break;
    }
    MetricValuePtr value = TakeSpare(spare);
    Status decoded = proto::MetricValueFromJson(line, *value);
    if (!decoded.ok()) {
      spare.push_back(std::move(value));
      env_.stats->UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line.c_str(),
                  decoded.error().message.c_str());
      continue;
    }
    chunk.push_back(std::move(value));
    if (chunk.size() < kChunkSize) {
      continue;
    }
    if (sendData(chunk, direct)) {
      if (!env_.PauseSeconds(env_.randInt(waitTime))) {
        return false;
      }
    } else if (!persistentSend(chunk, direct, waitTime)) {
      return false;
    }
    KeepSpare(chunk, spare);
  }

  if (!sendData(chunk, direct) && !persistentSend(chunk, direct, waitTime)) {
    return false;
  }
  // A write that began after the listing may have appended lines this pass
  // never read: the file stays for the next pass rather than lose them.
  if (states_.GetFileState(path.substr(path.rfind('/') + 1))) {
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
                ("remove " + path + ": " + std::generic_category().message(errno)).c_str());
  }
  env_.PauseSeconds(env_.randInt(waitTime));
  env_.PauseMillis(env_.randInt(1000));
  return true;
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
  std::vector<int64_t> arr = getFileNameArr(env_.NowSeconds(), env_.config->Get()->Resend().datadir);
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
