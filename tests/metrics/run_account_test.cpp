/*
 * Counters get different values, so a figure that is left out or put in the wrong place changes
 * the sum or the text.
 */
#include "metrics/run_account.h"

#include <gtest/gtest.h>

namespace agent::metrics {
namespace {

TEST(RunAccount, NamesEachFigureAndAddsUpTheLosses) {
  Stats s;
  s.BuiltInProcesNum = 120;
  s.TransferSuccessNum = 90;
  s.SpillWrittenNum = 25;
  s.SpillLostNum = 1;
  s.StopLostNum = 2;
  s.QueueFullDropNum = 3;
  s.ResendDisabledDropNum = 4;
  s.UnmarshalFailedNum = 5;
  s.SpillExpiredNum = 6;
  s.SpillExpiredGrayNum = 7;
  // 1 + 2 + 3 + 4 + 6 + 7 = 23: the 5 undecodable lines stay out, and 6 + 7 is the 13 expired
  // below.
  EXPECT_EQ(LostValues(s), 23);
  EXPECT_EQ(RunAccount(s, 118),
            "values of this run: 120 produced, 118 queued, 90 delivered (resent and pushed included), 25 spilled, "
            "23 lost (1 spill failed, 2 at the stop, 3 queue full, 4 resend disabled, 13 expired), 5 undecodable spill "
            "lines");
}

}  // namespace
}  // namespace agent::metrics
