/*
 * Sums and words the final account from the counters. Each is loaded separately, and the lost ones
 * twice, for the total and for the breakdown, so the two are sure to agree only once counting has
 * stopped.
 */
#include "metrics/run_account.h"

#include <fmt/format.h>

namespace agent::metrics {

int64_t LostValues(const Stats& s) {
  // Undecodable spill lines stay out of this sum; RunAccount reports them apart.
  return s.SpillLostNum.load() + s.StopLostNum.load() + s.QueueFullDropNum.load() + s.ResendDisabledDropNum.load() +
         s.SpillExpiredNum.load() + s.SpillExpiredGrayNum.load();
}

std::string RunAccount(const Stats& s, uint64_t queued) {
  return fmt::format(
      "values of this run: {} produced, {} queued, {} delivered (resent and pushed included), {} spilled, {} lost "
      "({} spill failed, {} at the stop, {} queue full, {} resend disabled, {} expired), {} undecodable spill lines",
      s.BuiltInProcesNum.load(), queued, s.TransferSuccessNum.load(), s.SpillWrittenNum.load(), LostValues(s),
      s.SpillLostNum.load(), s.StopLostNum.load(), s.QueueFullDropNum.load(), s.ResendDisabledDropNum.load(),
      s.SpillExpiredNum.load() + s.SpillExpiredGrayNum.load(), s.UnmarshalFailedNum.load());
}

}  // namespace agent::metrics
