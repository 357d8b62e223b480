/*
 * Keeps a ring of one-minute samples under one mutex. Record turns running totals into gains per
 * minute, and LastHour reads the ring back in time order, both stopping at the last minute that
 * has ended.
 */
#include "metrics/minute_history.h"

namespace agent::metrics {
namespace {

constexpr int64_t kMinute = 60;

// The start of the minute holding `unixSecond`, also before 1970.
int64_t minuteOf(int64_t unixSecond) {
  // Division truncates toward zero: -30 gives 0, which lies after it, so the start moves back to
  // -60.
  int64_t start = unixSecond / kMinute * kMinute;
  return start > unixSecond ? start - kMinute : start;
}

size_t slotOf(int64_t minute) {
  const int64_t index = (minute / kMinute) % MinuteHistory::kMinutes;
  return static_cast<size_t>(index < 0 ? index + MinuteHistory::kMinutes : index);
}

}  // namespace

void MinuteHistory::Record(int64_t unixSecond, const DeliveryTotals& totals, int64_t queueLen,
                           const HostReading& host) {
  // A record at second 125 falls in the minute from 120 and is filed under 60.
  const int64_t minute = minuteOf(unixSecond) - kMinute;
  std::lock_guard lock(mu_);
  std::optional<MinuteSample>& slot = slots_[slotOf(minute)];
  // A slot left from an earlier hour is replaced, or its old counts would be added to.
  if (!slot || slot->minute != minute) {
    slot = MinuteSample{.minute = minute, .host = {}};
  }
  slot->delivered += totals.delivered - previous_.delivered;
  slot->failed += totals.failed - previous_.failed;
  slot->spilled += totals.spilled - previous_.spilled;
  slot->queueLen = queueLen;
  slot->host = host;
  previous_ = totals;
}

std::vector<std::optional<MinuteSample>> MinuteHistory::LastHour(int64_t unixSecond) const {
  const int64_t last = minuteOf(unixSecond) - kMinute;
  std::vector<std::optional<MinuteSample>> hour;
  hour.reserve(kMinutes);
  std::lock_guard lock(mu_);
  for (int64_t minute = last - (kMinutes - 1) * kMinute; minute <= last; minute += kMinute) {
    const std::optional<MinuteSample>& slot = slots_[slotOf(minute)];
    hour.push_back(slot && slot->minute == minute ? slot : std::nullopt);
  }
  return hour;
}

}  // namespace agent::metrics
