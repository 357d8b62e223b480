/*
 * Holds two separate stores, each with its own mutex: the send queue between producers and
 * consumer under `queueMu_`, and the batch under `itemsMu_`, which a flush may hold for long
 * without blocking the queue. With a capacity, producers wait for room; with capacity 0 each waits
 * until its own value is taken. `closed_` turns new producers away while `putting_` counts those
 * inside, which lets Close() collect every accepted value. StopTakes() is separate and ends the
 * waits of TakeFor() and TakeUntilStopped().
 */
#include "cache/receive_data.h"

#include <cstdlib>
#include <iterator>

namespace agent::cache {

ReceiveData::ReceiveData(size_t capacity) : capacity_(capacity) {}

bool ReceiveData::AddData(MetricValuePtr item) {
  std::unique_lock<std::mutex> lock(queueMu_);
  if (closed_) return false;
  // Counted under the same lock as the check of `closed_`, so Close() either turns a producer away
  // or waits for it.
  ++putting_;
  if (capacity_ == 0) {
    HandOverLocked(lock, std::move(item));
  } else {
    PushWhenRoomLocked(lock, std::move(item));
    notEmpty_.notify_one();
  }
  LeavePutLocked();
  return true;
}

void ReceiveData::HandOverLocked(std::unique_lock<std::mutex>& lock, MetricValuePtr item) {
  // The value waits in the queue only as an offer: its producer stays here
  // until the consumer (or the stop's Close) has taken it, as with a channel
  // without buffer.
  const uint64_t ticket = putCount_++;
  queue_.push_back(std::move(item));
  notEmpty_.notify_one();
  ++blocked_;
  // Takes are first in, first out, so ticket n is served by take n+1: the first value has ticket 0
  // and its producer goes on when `takeCount_` reaches 1.
  taken_.wait(lock, [&] { return takeCount_ > ticket; });
  --blocked_;
}

void ReceiveData::PushWhenRoomLocked(std::unique_lock<std::mutex>& lock, MetricValuePtr item) {
  // Once closed, the producer already inside puts beyond the capacity: the
  // stop takes what it puts, which was produced before the stop.
  if (queue_.size() >= capacity_ && !closed_) {
    ++blocked_;
    notFull_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
    --blocked_;
  }
  queue_.push_back(std::move(item));
  ++putCount_;
}

void ReceiveData::LeavePutLocked() {
  if (--putting_ == 0 && closed_) putDone_.notify_all();
}

size_t ReceiveData::AddAll(std::vector<MetricValuePtr> items) {
  if (capacity_ == 0) {
    // A hand-over takes one value at a time.
    size_t put = 0;
    for (MetricValuePtr& item : items) {
      if (!AddData(std::move(item))) break;
      ++put;
    }
    return put;
  }
  std::unique_lock<std::mutex> lock(queueMu_);
  if (closed_) return 0;
  ++putting_;
  for (MetricValuePtr& item : items) {
    // PushWhenRoomLocked() does not signal the consumer: with capacity 10 and 25 values it could
    // sleep on while this producer waits for room for the 11th.
    if (queue_.size() >= capacity_) {
      // What is in already goes out meanwhile.
      notEmpty_.notify_one();
    }
    PushWhenRoomLocked(lock, std::move(item));
  }
  notEmpty_.notify_one();
  LeavePutLocked();
  return items.size();
}

MetricValuePtr ReceiveData::PopLocked() {
  MetricValuePtr item = std::move(queue_.front());
  queue_.pop_front();
  ++takeCount_;
  if (capacity_ == 0) {
    // Producers wait for different tickets, so waking just one could pick another than the served
    // one; a freed place, below, suits whichever producer wakes.
    taken_.notify_all();
  } else {
    notFull_.notify_one();
  }
  return item;
}

MetricValuePtr ReceiveData::Take() {
  std::unique_lock<std::mutex> lock(queueMu_);
  notEmpty_.wait(lock, [&] { return !queue_.empty(); });
  return PopLocked();
}

std::optional<MetricValuePtr> ReceiveData::TakeFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(queueMu_);
  notEmpty_.wait_for(lock, timeout, [&] { return !queue_.empty() || takesStopped_; });
  // Values still queued are handed out even after StopTakes(); nothing is returned only when the
  // queue is empty.
  if (queue_.empty()) return std::nullopt;
  return PopLocked();
}

std::optional<MetricValuePtr> ReceiveData::TakeUntilStopped() {
  std::unique_lock<std::mutex> lock(queueMu_);
  notEmpty_.wait(lock, [&] { return !queue_.empty() || takesStopped_; });
  if (queue_.empty()) return std::nullopt;
  return PopLocked();
}

void ReceiveData::StopTakes() {
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    // Set under the lock, or a take between its check and its sleep would miss the wake-up.
    takesStopped_ = true;
  }
  notEmpty_.notify_all();
}

std::optional<MetricValuePtr> ReceiveData::TryTake() { return TakeFor(std::chrono::nanoseconds::zero()); }

std::vector<MetricValuePtr> ReceiveData::TakeAllLocked() {
  std::vector<MetricValuePtr> rest(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  // Must come before clear(): moving the values out leaves the queue's size unchanged, and adding
  // it passes the ticket of every waiting offer.
  takeCount_ += queue_.size();
  queue_.clear();
  taken_.notify_all();
  notFull_.notify_all();
  return rest;
}

std::vector<MetricValuePtr> ReceiveData::Drain() {
  std::lock_guard<std::mutex> lock(queueMu_);
  return TakeAllLocked();
}

std::vector<MetricValuePtr> ReceiveData::Close() {
  std::unique_lock<std::mutex> lock(queueMu_);
  closed_ = true;
  // Taking the offers releases the hand-over producers; the producers waiting
  // for room wake to the close.
  std::vector<MetricValuePtr> rest = TakeAllLocked();
  // The wait releases the lock, so producers already inside can finish their puts; the second take
  // collects these, behind the earlier ones.
  putDone_.wait(lock, [&] { return putting_ == 0; });
  std::vector<MetricValuePtr> late = TakeAllLocked();
  rest.insert(rest.end(), std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
  return rest;
}

uint64_t ReceiveData::PutCount() const {
  std::lock_guard<std::mutex> lock(queueMu_);
  return putCount_;
}

size_t ReceiveData::QueueLen() const {
  if (capacity_ == 0) return 0;
  std::lock_guard<std::mutex> lock(queueMu_);
  return queue_.size();
}

size_t ReceiveData::BlockedProducers() const {
  std::lock_guard<std::mutex> lock(queueMu_);
  return blocked_;
}

void ReceiveData::CheckLock(const std::unique_lock<std::mutex>& lock) const {
  // Touching the batch without its lock would be a data race with a flush.
  if (lock.mutex() != &itemsMu_ || !lock.owns_lock()) std::abort();
}

const std::vector<MetricValuePtr>& ReceiveData::Items(const std::unique_lock<std::mutex>& lock) {
  CheckLock(lock);
  return items_;
}

std::vector<MetricValuePtr> ReceiveData::TakeItems(const std::unique_lock<std::mutex>& lock) {
  CheckLock(lock);
  std::vector<MetricValuePtr> batch;
  batch.swap(items_);
  itemsLen_.store(0, std::memory_order_relaxed);
  return batch;
}

size_t ReceiveData::AppendItem(MetricValuePtr item) {
  std::lock_guard<std::mutex> lock(itemsMu_);
  items_.push_back(std::move(item));
  itemsLen_.store(items_.size(), std::memory_order_relaxed);
  return items_.size();
}

std::shared_ptr<ReceiveData> NewReceiveData(int64_t queueLen) {
  // Without the test a negative length would be cast to a huge capacity.
  return std::make_shared<ReceiveData>(queueLen > 0 ? static_cast<size_t>(queueLen) : 0);
}

}  // namespace agent::cache
