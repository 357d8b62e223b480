#pragma once

// The agent's own counters, in one record: the statistics route and the
// exposition report them, and the parts that count are handed the record when
// they are built. Counters are 64-bit, updated and read atomically, never
// reset; the per-group latest cycles sit behind their own lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace agent::metrics {

// The latest cycle of one collector group.
struct GroupCycle {
  int64_t lastCycle = 0;  // Unix second the cycle's values were stamped with
  int64_t values = 0;     // values the cycle produced
  int64_t latencyMs = 0;  // duration of the cycle, in milliseconds
  bool operator==(const GroupCycle&) const = default;
};

// The latest cycle of each collector group, by group name.
class GroupLatencies {
 public:
  void Record(const std::string& group, const GroupCycle& cycle) {
    std::lock_guard lock(mu_);
    latest_[group] = cycle;
  }
  std::map<std::string, GroupCycle> Snapshot() const {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, GroupCycle> latest_;  // guarded by mu_
};

struct Stats {
  // Pooled connections created so far.
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  std::atomic<int64_t> HbsCreateGrpcConnections{0};

  // Collection scheduler: values produced by the built-in collectors, the
  // latest and the longest cycle in milliseconds, the Unix second at which a
  // cycle last queued values (0 before), and each group's latest cycle.
  std::atomic<int64_t> BuiltInProcesNum{0};
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  std::atomic<int64_t> BuiltInMaxLatency{0};
  std::atomic<int64_t> LastUploadTime{0};
  GroupLatencies GroupLatency;
  // Values of script plugins; the agent runs none, so it stays 0.
  std::atomic<int64_t> PluginProcesNum{0};

  // Batch sends: values delivered and the server's reported latency.
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  // Raised by the flush and the resender before their second and third attempts.
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};
  // Values of batches whose last attempt to the primary (gray) cluster failed.
  std::atomic<int64_t> TransferFailedNum{0};
  std::atomic<int64_t> TransferGrayFailedNum{0};
  // Values written to spill files, and values delivered from them.
  std::atomic<int64_t> SpillWrittenNum{0};
  std::atomic<int64_t> ResentNum{0};

  // Pushed values forwarded to the primary and the gray cluster.
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};

  // Values that never reach a server. Spill lines that could not be decoded
  // by the resender; values of batches dropped after their last attempt
  // because resend is disabled; values a spill write could not keep (no
  // directory, no file, a failed write); values still queued or batched when
  // a stop ran out of time or had nowhere to spill them; values the consumer
  // discarded because the send queue stayed full; values of spill files
  // deleted by retention.
  std::atomic<int64_t> UnmarshalFailedNum{0};
  std::atomic<int64_t> ResendDisabledDropNum{0};
  std::atomic<int64_t> SpillLostNum{0};
  std::atomic<int64_t> StopLostNum{0};
  std::atomic<int64_t> QueueFullDropNum{0};
  // Values of spill files that outlived `resend.retentiontime` and were
  // deleted unsent, by cluster (one per line of the file).
  std::atomic<int64_t> SpillExpiredNum{0};
  std::atomic<int64_t> SpillExpiredGrayNum{0};

  // Spill files the resender could not open or read and passed over, each
  // counted once while it stays so; its values stay on disk.
  std::atomic<int64_t> SpillUnreadableNum{0};
};

// Raises `max` to `value` when it is larger, without losing a concurrent raise.
inline void RaiseMax(std::atomic<int64_t>& max, int64_t value) {
  int64_t seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

// Sets `current` to `latency` and raises `max` to it.
inline void RecordLatency(std::atomic<int64_t>& current, std::atomic<int64_t>& max, int64_t latency) {
  current.store(latency);
  RaiseMax(max, latency);
}

}  // namespace agent::metrics
