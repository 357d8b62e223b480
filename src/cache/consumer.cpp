#include "cache/consumer.h"

#include <cstdio>

#include "config/config.h"
#include "log/log.h"

namespace agent::cache {
namespace {

// How long a take waits before the consumer looks whether the agent stops.
constexpr std::chrono::milliseconds kTakeWait{200};

}  // namespace

Consumer::Consumer(const DeliveryEnv& env, ReceiveData& queue, Flusher& flusher)
    : env_(env), queue_(queue), flusher_(flusher) {}

void Consumer::Run(int64_t queueLen) {
  if (!env_.PauseSeconds(env_.randInt(10))) {
    return;
  }
  std::printf("[cache][PackageDataTimer] start consumer data.\n");
  std::fflush(stdout);
  if (queueLen <= 0) {
    log::WARNF("[cache][StoreMetricValue] package.queuelen is %lld: every value is handed over to the consumer "
               "one at a time and none is discarded\n",
               static_cast<long long>(queueLen));
  }
  while (!env_.pauser->Stopping()) {
    ConsumeOne(queueLen, kTakeWait);
  }
}

bool Consumer::ConsumeOne(int64_t queueLen, std::chrono::nanoseconds wait) {
  std::unique_lock<std::mutex> hold(takeMu_);
  if (env_.pauser->Stopping()) {
    return false;
  }
  std::optional<MetricValuePtr> value = queue_.TakeFor(wait);
  if (!value) {
    return false;
  }
  if (queueLen > 0 && queue_.QueueLen() >= static_cast<std::size_t>(queueLen)) {
    log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    return true;
  }
  std::size_t batched = flusher_.appendData(std::move(*value));
  hold.unlock();
  if (batched >= static_cast<std::size_t>(std::max<int64_t>(config::Get()->Package().size, 0))) {
    flusher_.sendData();
  }
  return true;
}

}  // namespace agent::cache
