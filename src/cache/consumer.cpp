#include "cache/consumer.h"

#include <algorithm>
#include <cstdio>

#include "config/config.h"
#include "log/log.h"

namespace agent::cache {
Consumer::Consumer(const DeliveryEnv& env, ReceiveData& queue, Flusher& flusher)
    : env_(env), queue_(queue), flusher_(flusher) {}

void Consumer::Run(int64_t queueLen) {
  if (!env_.PauseSeconds(env_.randInt(10))) {
    return;
  }
  std::printf("[cache][PackageDataTimer] start consumer data.\n");
  std::fflush(stdout);
  if (queueLen <= 0) {
    log::WARNF(
        "[cache][StoreMetricValue] package.queuelen is %lld: every value is handed over to the consumer "
        "one at a time and none is discarded\n",
        static_cast<long long>(queueLen));
  }
  // The take sleeps until a value comes; the stop ends it (StopTakes).
  while (consume(queueLen, [this] { return queue_.TakeUntilStopped(); })) {
  }
}

bool Consumer::Consume(int64_t queueLen, std::chrono::nanoseconds wait) {
  return consume(queueLen, [this, wait] { return queue_.TakeFor(wait); });
}

template <typename Take>
bool Consumer::consume(int64_t queueLen, Take take) {
  std::unique_lock<std::mutex> hold(takeMu_);
  if (env_.pauser->Stopping()) {
    return false;
  }
  std::optional<MetricValuePtr> first = take();
  if (!first) {
    return false;
  }
  Batch taken = queue_.Drain();
  taken.insert(taken.begin(), std::move(*first));
  const std::size_t leftInQueue = queueLen > 0 ? queue_.QueueLen() : 0;
  const std::size_t size = static_cast<std::size_t>(std::max<int64_t>(env_.config->Get()->Package().size, 0));
  for (std::size_t i = 0; i < taken.size(); ++i) {
    // Values left in the queue had the values been taken one by one.
    const std::size_t left = leftInQueue + (taken.size() - 1 - i);
    if (queueLen > 0 && left >= static_cast<std::size_t>(queueLen)) {
      log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      env_.stats->QueueFullDropNum.fetch_add(1);
      continue;
    }
    // The rest of `taken` stays in hand meanwhile, so the lock is kept: a
    // flush at stop spills at once.
    if (flusher_.appendData(std::move(taken[i])) >= size) {
      flusher_.sendData();
    }
  }
  return true;
}

}  // namespace agent::cache
