#include "cache/resender.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cache/spill_names.h"
#include "cache/spill_writer.h"
#include "common/file.h"
#include "config/config.h"
#include "log/log.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"

namespace agent::cache {
namespace {

const char* directText(Direction direct) { return direct == Direction::kGray ? "gray" : ""; }

}  // namespace

Resender::Resender(const DeliveryEnv& env, FileStateMap& states, std::atomic<int64_t>& latestFileName)
    : env_(env), states_(states), latestFileName_(latestFileName) {}

void Resender::Run(const std::string& dataDir, Direction direct) {
  while (env_.PauseSeconds(1)) {
    Pass(dataDir, direct);
  }
}

void Resender::Pass(const std::string& dataDir, Direction direct) {
  std::vector<int64_t> arr = getFileNameArr(env_.NowSeconds(), dataDir);
  if (arr.empty()) {
    return;
  }
  latestFileName_.store(arr.back());
  for (auto it = arr.rbegin(); it != arr.rend(); ++it) {
    if (env_.pauser->Stopping() || !ReadThroughBuff(dataDir + "/" + std::to_string(*it), direct)) {
      return;
    }
  }
}

std::vector<int64_t> Resender::getFileNameArr(int64_t nowTime, const std::string& dataDir) {
  std::vector<int64_t> result;
  if (dataDir.empty() || !PathExists(dataDir)) {
    return result;
  }
  auto names = ListDir(dataDir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", names.error().message.c_str());
    return result;
  }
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
    if (age > retentionTime) {
      // A file that may still take appends is never deleted under its writer,
      // whatever the retention says.
      if (writing || age <= splitTime) {
        continue;
      }
      if (::unlink((dataDir + "/" + name).c_str()) != 0) {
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
  return result;
}

bool Resender::ReadThroughBuff(const std::string& path, Direction direct) {
  auto reader = file::Reader::Open(path);
  if (!reader.ok()) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", reader.error().message.c_str());
    return false;
  }
  const int waitTime = kWaitTime;
  Batch chunk;
  chunk.reserve(kChunkSize);
  for (;;) {
    auto line = file::ReadLine(*reader.value());
    if (!line.ok()) {
      // A read that fails once fails again: end the pass, keep the file.
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", line.error().message.c_str());
      return false;
    }
    if (!line.value()) {
      break;
    }
    auto value = std::make_shared<MetricValue>();
    Status decoded = proto::FromJson(*line.value(), *value);
    if (!decoded.ok()) {
      env_.stats->UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line.value()->c_str(),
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
    chunk.clear();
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
