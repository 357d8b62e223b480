#pragma once

// The send queue: the one hand-over point between the collector tasks, which
// put values, and the delivery consumer, which takes them into the batch it
// flushes. A bounded first-in first-out queue of shared values; producers
// wait while it is full. The batch lives here too, under its own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "metrics/metric_value.h"

namespace agent::cache {

class ReceiveData {
 public:
  // A capacity of 0 gives a hand-over without buffer space.
  explicit ReceiveData(size_t capacity);
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // ---- the queue ----

  // Puts `item` at the tail, waiting while the queue is full; with capacity 0
  // returns only once the consumer has taken this very value. Never takes the
  // batch lock, so a flush in progress holds producers back only through a
  // full queue. False, with nothing put, once the queue is closed.
  bool AddData(MetricValuePtr item);
  // Puts `items` at the tail in order, as AddData one by one would, but wakes
  // the consumer once for all of them (and whenever the queue fills up on the
  // way), not once per value. Returns how many were put: all of them, unless
  // the queue was closed before (none) or, with capacity 0, on the way.
  size_t AddAll(std::vector<MetricValuePtr> items);

  // Takes the value at the head, waiting while there is none.
  MetricValuePtr Take();
  // Takes the head if there is one, waiting at most `timeout`; none once
  // StopTakes() has been called and the queue is empty.
  std::optional<MetricValuePtr> TakeFor(std::chrono::nanoseconds timeout);
  // Takes the head, waiting without a time limit until there is one or
  // StopTakes() is called (then none): the consumer sleeps until a value
  // comes instead of waking to look for a stop.
  std::optional<MetricValuePtr> TakeUntilStopped();
  // Ends every take that waits on an empty queue, now and later.
  void StopTakes();
  std::optional<MetricValuePtr> TryTake();
  // Takes everything waiting at once, without blocking (for a clean stop);
  // producers waiting in AddData are released.
  std::vector<MetricValuePtr> Drain();
  // The stop's last take: refuses every put from now on, lets the puts under
  // way finish (a producer waiting for room puts the rest of its values
  // beyond the capacity) and returns everything queued. Every value ever put
  // is then either taken before or returned here.
  std::vector<MetricValuePtr> Close();
  // Values ever put, over the queue's life.
  uint64_t PutCount() const;

  // Values waiting in the queue (always 0 with capacity 0, where nothing waits
  // in a buffer).
  size_t QueueLen() const;
  size_t Capacity() const { return capacity_; }
  // Producers currently waiting inside AddData.
  size_t BlockedProducers() const;

  // ---- the batch ----

  // The lock of the batch; a flush holds it from the first attempt to the
  // replacement of the batch.
  std::unique_lock<std::mutex> LockItems() { return std::unique_lock<std::mutex>(itemsMu_); }
  // The batch; `lock` must be a held lock of LockItems().
  const std::vector<MetricValuePtr>& Items(const std::unique_lock<std::mutex>& lock);
  // Hands the batch out and leaves an empty one; `lock` as for Items().
  std::vector<MetricValuePtr> TakeItems(const std::unique_lock<std::mutex>& lock);
  // Appends one value to the batch under the lock; returns the new batch size.
  size_t AppendItem(MetricValuePtr item);
  // Size of the batch, readable without the lock (the batch timer's test for
  // an empty batch); may be stale by the time it is used.
  size_t ItemsLen() const { return itemsLen_.load(std::memory_order_relaxed); }

 private:
  void CheckLock(const std::unique_lock<std::mutex>& lock) const;
  MetricValuePtr PopLocked();  // queueMu_ held, queue_ not empty
  // Puts `item` at the tail under the held queue lock, first waiting (counted
  // as a blocked producer) while the queue is full and open.
  void PushWhenRoomLocked(std::unique_lock<std::mutex>& lock, MetricValuePtr item);
  // Moves everything queued out; queueMu_ held.
  std::vector<MetricValuePtr> TakeAllLocked();
  // The hand-over put of one value; queueMu_ held by `lock`, queue open.
  void HandOverLocked(std::unique_lock<std::mutex>& lock, MetricValuePtr item);
  // A producer leaves AddData or AddAll; queueMu_ held.
  void LeavePutLocked();

  const size_t capacity_;

  mutable std::mutex queueMu_;
  std::condition_variable notFull_;   // producers wait here
  std::condition_variable notEmpty_;  // the consumer waits here
  std::condition_variable taken_;     // hand-over producers wait for their value to be taken
  std::condition_variable putDone_;   // Close() waits here for the puts under way
  std::deque<MetricValuePtr> queue_;  // guarded by queueMu_
  uint64_t putCount_ = 0;             // values ever put into queue_; guarded by queueMu_
  uint64_t takeCount_ = 0;            // values ever taken from queue_; guarded by queueMu_
  size_t blocked_ = 0;                // guarded by queueMu_
  size_t putting_ = 0;                // producers inside AddData or AddAll; guarded by queueMu_
  bool takesStopped_ = false;         // guarded by queueMu_
  bool closed_ = false;               // guarded by queueMu_

  std::mutex itemsMu_;
  std::vector<MetricValuePtr> items_;  // guarded by itemsMu_
  std::atomic<size_t> itemsLen_{0};
};

// A new queue of capacity `queueLen` (package.queuelen); a negative length
// counts as 0.
std::shared_ptr<ReceiveData> NewReceiveData(int64_t queueLen);

}  // namespace agent::cache
