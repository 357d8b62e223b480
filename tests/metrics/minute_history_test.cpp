// The last hour of the delivery path, one sample a minute: what each minute
// gained, the wrap after sixty minutes, and the minutes nobody recorded.

#include "metrics/minute_history.h"

#include <gtest/gtest.h>

namespace agent::metrics {
namespace {

// A minute start (1'800'000'000 is one).
constexpr int64_t kT0 = 1'800'000'000;

// The minute `m` minutes after kT0 as LastHour returns it, or empty.
std::optional<MinuteSample> minuteAt(const MinuteHistory& h, int64_t now, int64_t m) {
  const auto hour = h.LastHour(now);
  for (const auto& s : hour) {
    if (s && s->minute == kT0 + m * 60) return s;
  }
  return std::nullopt;
}

TEST(MinuteHistory, EachRecordHoldsWhatTheCountersGainedInTheMinuteThatEnded) {
  MinuteHistory h;
  h.Record(kT0 + 60, {.delivered = 10, .failed = 1, .spilled = 2}, 5);
  h.Record(kT0 + 120, {.delivered = 25, .failed = 1, .spilled = 7}, 3);

  const auto hour = h.LastHour(kT0 + 125);
  ASSERT_EQ(hour.size(), 60u);
  for (size_t i = 0; i < 58; ++i) EXPECT_FALSE(hour[i]) << i;
  ASSERT_TRUE(hour[58] && hour[59]);
  EXPECT_EQ(hour[58]->minute, kT0);
  EXPECT_EQ((std::array{hour[58]->delivered, hour[58]->failed, hour[58]->spilled, hour[58]->queueLen}),
            (std::array<int64_t, 4>{10, 1, 2, 5}));
  EXPECT_EQ(hour[59]->minute, kT0 + 60);
  EXPECT_EQ((std::array{hour[59]->delivered, hour[59]->failed, hour[59]->spilled, hour[59]->queueLen}),
            (std::array<int64_t, 4>{15, 0, 5, 3}));
}

TEST(MinuteHistory, TheCurrentMinuteIsNotShownUntilItEnds) {
  MinuteHistory h;
  h.Record(kT0 + 60, {.delivered = 4}, 0);
  EXPECT_TRUE(h.LastHour(kT0 + 60).back());
  EXPECT_TRUE(h.LastHour(kT0 + 119).back());
  // A minute later the last shown minute is the one nobody recorded.
  EXPECT_FALSE(h.LastHour(kT0 + 120).back());
  EXPECT_TRUE(minuteAt(h, kT0 + 120, 0));
}

TEST(MinuteHistory, ASecondRecordInTheSameMinuteAddsToItAndReplacesItsReadings) {
  MinuteHistory h;
  h.Record(kT0 + 60, {.delivered = 10, .spilled = 1}, 5, {.cpuBusyPercent = 80, .disk = "sda"});
  h.Record(kT0 + 61, {.delivered = 12, .spilled = 4}, 9, {.load1 = 0.5});
  auto m = minuteAt(h, kT0 + 70, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->delivered, 12);
  EXPECT_EQ(m->spilled, 4);
  // The later readings, whole: nothing of the earlier host reading is kept.
  EXPECT_EQ(m->queueLen, 9);
  EXPECT_EQ(m->host, (HostReading{.load1 = 0.5}));
}

TEST(MinuteHistory, AfterSixtyMinutesTheOldestGiveWay) {
  MinuteHistory h;
  int64_t delivered = 0;
  for (int64_t m = 0; m < 75; ++m) {
    delivered += m;  // minute m delivers m values
    h.Record(kT0 + (m + 1) * 60, {.delivered = delivered}, m);
  }
  const auto hour = h.LastHour(kT0 + 75 * 60);
  ASSERT_EQ(hour.size(), 60u);
  for (int64_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(hour[i]) << i;
    EXPECT_EQ(hour[i]->minute, kT0 + (15 + i) * 60);
    EXPECT_EQ(hour[i]->delivered, 15 + i);
    EXPECT_EQ(hour[i]->queueLen, 15 + i);
  }
}

TEST(MinuteHistory, MinutesWithoutARecordAreGapsAndTheNextRecordHoldsEverythingSince) {
  MinuteHistory h;
  h.Record(kT0 + 60, {.delivered = 5}, 1);
  // The process was stopped for four minutes.
  h.Record(kT0 + 5 * 60 + 7, {.delivered = 30, .failed = 2}, 8);

  const int64_t now = kT0 + 5 * 60 + 10;
  EXPECT_TRUE(minuteAt(h, now, 0));
  for (int64_t m : {1, 2, 3}) EXPECT_FALSE(minuteAt(h, now, m)) << m;
  auto after = minuteAt(h, now, 4);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->delivered, 25);
  EXPECT_EQ(after->failed, 2);
  EXPECT_EQ(after->queueLen, 8);
}

TEST(MinuteHistory, RecordsOlderThanAnHourAreNotShownEvenWhenNothingReplacedThem) {
  MinuteHistory h;
  h.Record(kT0 + 60, {.delivered = 5}, 1);
  EXPECT_TRUE(minuteAt(h, kT0 + 60 * 60, 0));
  // Minute 0 has left the hour; its slot is the one the hour ends on now.
  for (int64_t now : {kT0 + 61 * 60, kT0 + 121 * 60, kT0 + 3600 * 24}) {
    for (const auto& s : h.LastHour(now)) EXPECT_FALSE(s) << now;
  }
}

TEST(MinuteHistory, AnEmptyHistoryShowsSixtyEmptyMinutes) {
  MinuteHistory h;
  const auto hour = h.LastHour(kT0);
  ASSERT_EQ(hour.size(), 60u);
  for (const auto& s : hour) EXPECT_FALSE(s);
}

TEST(MinuteHistory, TotalsComeFromTheDeliveryCounters) {
  Stats s;
  s.TransferSuccessNum = 40;
  s.TransferFailedNum = 3;
  s.TransferGrayFailedNum = 2;
  s.SpillWrittenNum = 6;
  s.BuiltInProcesNum = 99;  // produced, not delivered
  const DeliveryTotals t = TotalsOf(s);
  EXPECT_EQ((std::array{t.delivered, t.failed, t.spilled}), (std::array<int64_t, 3>{40, 5, 6}));
}

}  // namespace
}  // namespace agent::metrics
