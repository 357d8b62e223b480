#pragma once

// The delivery path of the collected values, put together: the consumer of
// the send queue, the packaging timer, the flush with its back-off, the disk
// spill and one resender per spill directory. At a stop signal it spills what
// is still queued or batched, so that the next run resends it; with resend
// disabled it gives those values one last flush instead.
//
// Start-up, once the send queue exists:
//   delivery.StoreMetricValue(package.queuelen);
//   delivery.PackageDataTimer(package.frequency);
//   ... collector groups, history task ...
//   delivery.FillPointTimmer(resend.datadir, Direction::kPrimary);
//   delivery.FillPointTimmer(resend.datadirgray, Direction::kGray);   // when transfer.gray is set
// At SIGINT, SIGTERM or SIGQUIT, before the process ends:
//   delivery.Stop(kStopBudget);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/backoff.h"
#include "cache/batch_timer.h"
#include "cache/consumer.h"
#include "cache/delivery_env.h"
#include "cache/file_state.h"
#include "cache/flusher.h"
#include "cache/receive_data.h"
#include "cache/resender.h"
#include "cache/spill_writer.h"

namespace agent::cache {

// How long StopDelivery may take by default.
inline constexpr std::chrono::seconds kStopBudget{5};

class Delivery {
 public:
  Delivery(DeliveryEnv env, std::shared_ptr<ReceiveData> queue);
  // Stops the tasks and waits for them; only tests destroy a Delivery.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Start one task each (the batch timer's on env.timers) and return at once.
  void StoreMetricValue(int64_t queueLen);
  void PackageDataTimer(int64_t interval);
  void FillPointTimmer(const std::string& dataDir, Direction direct);

  // Ends every pause and loop, then spills the queued values and the batch to
  // the spill directories (with resend disabled: sends them once more),
  // taking at most `budget`; what it cannot keep is counted and logged as
  // lost. Returns the number of values spilled (or delivered) (0 when it ran
  // out of time or had already run).
  int64_t Stop(std::chrono::nanoseconds budget);

  Flusher& flusher() { return flusher_; }

  // The back-off state, read by the exposition of the agent's statistics.
  const DeliveryState& State() const { return state_; }

 private:
  // Spills `values` to the primary directory and, with a gray cluster, to the
  // gray one; returns the count written to the primary directory.
  int64_t spillEverywhere(const Batch& values);
  // The batch and everything queued, in that order, once the consumer and a
  // flush in progress have let go.
  struct Remaining {
    Batch values;
    std::size_t batched = 0;  // how many of `values` came from the batch
  };
  Remaining takeEverything();
  // One attempt per package.size values at each cluster; the count delivered
  // to the primary.
  int64_t lastFlush(const Batch& values);
  void startTask(std::function<void()> task);

  DeliveryEnv env_;
  std::shared_ptr<ReceiveData> queue_;
  FileStateMap states_;
  SpillWriter spill_;
  DeliveryState state_;
  std::atomic<int64_t> latestFileName_{0};
  Flusher flusher_;
  Consumer consumer_;
  BatchTimer timer_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::mutex stopMu_;  // one stop at a time
};

}  // namespace agent::cache
