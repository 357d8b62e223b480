/*
 * Maps file names to writing marks that expire. Setting and reading a mark both sweep the map when
 * a purge is due, then look the name up under `mu_`, testing the expiry themselves because expired
 * entries stay between sweeps.
 */
#include "cache/file_state.h"

namespace agent::cache {

FileStateMap::FileStateMap(Clock& clock) : clock_(clock), nextPurge_(clock.Monotonic() + kPurgeInterval) {}

void FileStateMap::purgeIfDue(std::chrono::steady_clock::time_point now) {
  if (now < nextPurge_) {
    return;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
  }
  nextPurge_ = now + kPurgeInterval;
}

void FileStateMap::ModifyFileState(const std::string& name, FileOperate op) {
  auto now = clock_.Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  purgeIfDue(now);
  auto it = entries_.find(name);
  std::shared_ptr<FileStateLock> state;
  // An entry set at second 0 is live at 3599 and expired at 3600; setting it again then makes a
  // new state object.
  if (it != entries_.end() && it->second.expires > now) {
    state = it->second.state;
  } else {
    state = std::make_shared<FileStateLock>();
    state->FileName = name;
  }
  {
    std::lock_guard<std::mutex> stateLock(state->mu);
    state->IsWriting.store(ToBool(op));
  }
  entries_[name] = Entry{std::move(state), now + kEntryLifetime};
  // Raised last, once the new mark is in place.
  changes_.fetch_add(1);
}

bool FileStateMap::GetFileState(const std::string& name) {
  auto now = clock_.Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  purgeIfDue(now);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.expires <= now) {
    return false;
  }
  return it->second.state->IsWriting.load();
}

std::size_t FileStateMap::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace agent::cache
