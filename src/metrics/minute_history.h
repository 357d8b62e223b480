#pragma once

// The last hour of the delivery path and of the host, one sample a minute,
// for the status page's charts: how many values were delivered, failed and
// spilled in each minute, and the send queue's length and the host's
// readings when the minute ended. Kept in memory only (60 samples); a
// restarted agent starts with an empty hour.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "metrics/host_reading.h"
#include "metrics/stats.h"

namespace agent::metrics {

// Counter totals since start, as the statistics record holds them.
struct DeliveryTotals {
  int64_t delivered = 0;
  int64_t failed = 0;
  int64_t spilled = 0;
};

// Values delivered (pushed and resent ones included), values of batches whose
// last attempt failed (primary and gray), and values written to spill files.
inline DeliveryTotals TotalsOf(const Stats& stats) {
  return {.delivered = stats.TransferSuccessNum.load(),
          .failed = stats.TransferFailedNum.load() + stats.TransferGrayFailedNum.load(),
          .spilled = stats.SpillWrittenNum.load()};
}

struct MinuteSample {
  int64_t minute = 0;  // Unix second at which the minute began
  int64_t delivered = 0;
  int64_t failed = 0;
  int64_t spilled = 0;
  int64_t queueLen = 0;
  HostReading host;
};

class MinuteHistory {
 public:
  static constexpr int64_t kMinutes = 60;

  // Files what the counters gained since the previous record under the
  // minute that ended last before `unixSecond`, with the queue length and
  // the host's readings. A second record for the same minute adds to its
  // counts and replaces the queue length and the readings. After a pause of several
  // minutes (a stopped process) the minutes in between stay empty and the
  // record holds everything counted since the one before.
  void Record(int64_t unixSecond, const DeliveryTotals& totals, int64_t queueLen, const HostReading& host = {});

  // The kMinutes minutes that ended last before `unixSecond`, oldest first;
  // a minute without a record is empty.
  std::vector<std::optional<MinuteSample>> LastHour(int64_t unixSecond) const;

 private:
  mutable std::mutex mu_;
  // Slot i holds a minute m with (m / 60) % kMinutes == i; a slot whose
  // minute is not the one asked for is older than an hour.
  std::array<std::optional<MinuteSample>, kMinutes> slots_;  // guarded by mu_
  DeliveryTotals previous_;                                  // guarded by mu_
};

}  // namespace agent::metrics
