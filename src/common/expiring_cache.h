#pragma once

// An in-memory key-value cache whose entries expire a fixed time after they
// were last set. An expired entry is never handed out; it keeps its memory
// until the next purge, which runs at the first access once a purge period has
// passed (no thread of its own). Time is the monotonic time of the clock handed
// in. Safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace agent {

template <typename K, typename V>
class ExpiringCache {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Entries live `ttl` after their last Set; expired ones are dropped every
  // `purgeEvery`. `clock` outlives the cache.
  ExpiringCache(Duration ttl, Duration purgeEvery, Clock& clock)
      : ttl_(ttl), purgeEvery_(purgeEvery), clock_(&clock), nextPurge_(clock.Monotonic() + purgeEvery) {}

  // Stores `value` under `key` and renews the entry's expiry.
  void Set(const K& key, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = nowLocked();
    entries_.insert_or_assign(key, Entry{std::move(value), now + ttl_});
  }

  // The value under `key` unless absent or expired.
  std::optional<V> Get(const K& key) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = nowLocked();
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  bool Contains(const K& key) { return Get(key).has_value(); }

  void Delete(const K& key) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(key);
  }

  // Entries held, expired ones not yet purged included.
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    (void)nowLocked();
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    std::chrono::steady_clock::time_point expires;
  };

  // The current time, after a purge when one is due.
  std::chrono::steady_clock::time_point nowLocked() {
    const auto now = clock_->Monotonic();
    if (now >= nextPurge_) {
      std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
      nextPurge_ = now + purgeEvery_;
    }
    return now;
  }

  const Duration ttl_;
  const Duration purgeEvery_;
  Clock* const clock_;
  std::mutex mu_;
  std::map<K, Entry> entries_;                       // guarded by mu_
  std::chrono::steady_clock::time_point nextPurge_;  // guarded by mu_
};

}  // namespace agent
