#include "cron/history.h"

namespace agent::cron {

void RunHistoryLoop(const std::function<void()>& body, const std::function<std::chrono::nanoseconds()>& pause,
                    Clock& clock, const std::function<bool()>& stopped) {
  while (!(stopped && stopped())) {
    body();
    clock.Sleep(pause());
  }
}

void RunCpuDiskHistory(const HistoryBodies& bodies, Clock& clock, const std::function<bool()>& stopped) {
  auto pass = [&bodies] {
    if (bodies.updateCpuStat) (void)bodies.updateCpuStat();
    if (bodies.updateDiskStats) (void)bodies.updateDiskStats();
  };
  RunHistoryLoop(
      pass, [] { return std::chrono::seconds(1); }, clock, stopped);
}

void InitDataHistory(const HistoryBodies& bodies) { RunCpuDiskHistory(bodies, SystemClock(), nullptr); }

}  // namespace agent::cron
