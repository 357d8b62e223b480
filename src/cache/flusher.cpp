/*
 * Turns the shared batch into one send per cluster, under the batch lock from the first look to
 * the removal. sendData() describes each cluster's share as a Copy, then spills it when stopping
 * or backing off, or passes it to deliver(), which retries and decides between spill and drop. The
 * gray share follows the primary one with the same values, and the batch is emptied after both,
 * unless a stop without resend leaves it in place. The state whose counters were raised on the way
 * goes to EvaluateBackoff() last.
 */
#include "cache/flusher.h"

#include <cstdio>
#include <functional>

#include "log/log.h"

namespace agent::cache {

// One cluster's share of a flush.
struct Flusher::Copy {
  std::function<Status(const Batch&, int)> send;
  // The counters are references into the statistics and the shared DeliveryState, so both clusters
  // run the same code and count apart.
  std::atomic<int64_t>& retryNum;
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& failed;
  // Values of the batches whose last attempt failed.
  std::atomic<int64_t>& failedValues;
  const char* failText;
  std::string dir;
  bool resendEnabled;
};

Flusher::Flusher(const DeliveryEnv& env, ReceiveData& queue, SpillWriter& spill, DeliveryState& state)
    : env_(env), queue_(queue), spill_(spill), state_(state) {}

// Waits while a flush runs, since AppendItem() needs the lock that sendData() holds through its
// retries.
std::size_t Flusher::appendData(MetricValuePtr metricValue) { return queue_.AppendItem(std::move(metricValue)); }

void Flusher::spill(const std::string& dir, const Batch& items, const char* why) {
  int64_t written = spill_.startToStore(dir, items);
  if (env_.pauser->Stopping() && !items.empty()) {
    log::INFOF("[cache][sendData] agent stopping (%s): %lld of %zu values spilled to %s\n", why,
               static_cast<long long>(written), items.size(), dir.c_str());
  }
}

bool Flusher::deliver(const Copy& copy, const Batch& items) {
  auto outcome = env_.ThreeAttempts(
      copy.retryNum, [&](int attempt) { return copy.send(items, attempt); },
      [&](int attempt) {
        // Counts calls, while `failedValues` counts values: a batch of 100 that fails three times
        // adds 3 here and 100 there.
        copy.failed.fetch_add(1);
        log::ERROR(copy.failText, attempt);
      });
  switch (outcome) {
    case DeliveryEnv::Outcome::kDelivered:
      copy.success.fetch_add(1);
      return true;
    case DeliveryEnv::Outcome::kStopped:
      // Without resend the stop's last flush takes the batch as it is.
      if (copy.resendEnabled) {
        spill(copy.dir, items, "retry given up");
      }
      return false;
    case DeliveryEnv::Outcome::kFailed:
      copy.failedValues.fetch_add(static_cast<int64_t>(items.size()));
      break;
  }
  if (copy.resendEnabled) {
    spill(copy.dir, items, "delivery failed");
  } else if (!items.empty()) {
    env_.stats->ResendDisabledDropNum.fetch_add(static_cast<int64_t>(items.size()));
    log::ERRORF("[cache][sendData] resend disabled, batch of %zu values dropped\n", items.size());
  }
  return false;
}

void Flusher::sendData() {
  auto lock = queue_.LockItems();
  const Batch& items = queue_.Items(lock);
  // Taken before the attempts, so the window checks and the back-off evaluation use the flush's
  // start, not a time shifted by the retry pauses.
  const int64_t now = env_.NowSeconds();
  state_.ReqCount.fetch_add(1);
  auto cfg = env_.config->Get();
  const auto& resend = cfg->Resend();
  const bool stopping = env_.pauser->Stopping();
  if (stopping && !resend.enabled) {
    return;  // the stop's last flush takes the batch
  }

  Copy primary{[this](const Batch& b, int attempt) { return env_.update(b, attempt); },
               env_.stats->TransferRetryNum,
               state_.SuccessCount,
               state_.FailedCount,
               env_.stats->TransferFailedNum,
               "[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ",
               resend.datadir,
               resend.enabled};
  if (stopping) {
    spill(primary.dir, items, "flush");
  } else if (WindowInForce(state_.StartSleepTime.load(), state_.SleepTime.load(), now)) {
    spill(primary.dir, items, "back-off");
  } else if (!deliver(primary, items) && !resend.enabled && env_.pauser->Stopping()) {
    return;  // cut short by the stop: its last flush takes the batch
  }

  if (!cfg->Transfer().gray.empty()) {
    Copy gray{[this](const Batch& b, int) { return env_.updateGray(b); },
              env_.stats->TransferGrayRetryNum,
              state_.SuccessCountGray,
              state_.FailedCountGray,
              env_.stats->TransferGrayFailedNum,
              "[grpc][sendData] sender to transfer gray failed, retry ",
              resend.datadirgray,
              resend.enabled};
    // Asked afresh, since a stop may have come during the primary's attempts; `stopping` holds the
    // answer from before them.
    if (env_.pauser->Stopping()) {
      spill(gray.dir, items, "flush");
    } else if (WindowInForce(state_.StartSleepTimeGray.load(), state_.SleepTimeGray.load(), now)) {
      std::printf("===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep time: %lld\n",
                  static_cast<long long>(state_.ReqCount.load()),
                  static_cast<long long>(state_.SuccessCountGray.load()),
                  static_cast<long long>(state_.FailedCountGray.load()),
                  static_cast<long long>(state_.StartSleepTimeGray.load()),
                  static_cast<long long>(state_.SleepTimeGray.load()));
      std::fflush(stdout);
      spill(gray.dir, items, "back-off");
    } else {
      // The result does not matter here: the batch is removed below whether or not the gray
      // cluster took it.
      deliver(gray, items);
    }
  }

  // No value can have been appended since Items(), so this removes exactly the values handled
  // above; `items` refers to an empty batch afterwards.
  queue_.TakeItems(lock);
  lock.unlock();
  EvaluateBackoff(state_, now);
}

}  // namespace agent::cache
