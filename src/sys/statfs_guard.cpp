/*
 * Runs each statfs call on a detached thread and waits for it with a time limit. Caller and thread
 * meet in a shared block whose mutex guards both the set of busy paths and the answer slots, and
 * the thread takes its path out of the set when its call returns.
 */
#include "sys/statfs_guard.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace agent::sys {

struct StatfsGuard::Shared {
  std::mutex mu;
  std::condition_variable answered;
  std::set<std::string> running;  // guarded by mu: the paths whose call has not returned
};

StatfsGuard::StatfsGuard(StatFsFn statfs) : statfs_(std::move(statfs)), shared_(std::make_shared<Shared>()) {}

StatfsGuard::Answer StatfsGuard::Stat(const std::string& path, std::chrono::milliseconds timeout) {
  // The answer slot is shared with the call thread, which may outlive this
  // call; guarded by shared_->mu.
  auto answer = std::make_shared<std::optional<Result<FsStats>>>();
  std::unique_lock<std::mutex> lock(shared_->mu);
  // The insert is both test and claim: it fails while an earlier call on the path is still out.
  if (!shared_->running.insert(path).second) {
    return {Outcome::kBusy, Error{"an earlier statfs " + path + " has not returned yet"}};
  }
  try {
    // Captures copies and shared pointers, not `this`, so the thread can finish after the guard is
    // gone.
    std::thread([shared = shared_, statfs = statfs_, path, answer] {
      Result<FsStats> stats = statfs(path);
      std::lock_guard<std::mutex> done(shared->mu);
      answer->emplace(std::move(stats));
      shared->running.erase(path);
      shared->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread will release the path, so it is released here; otherwise it would stay busy.
    shared_->running.erase(path);
    return {Outcome::kDone, Error{"statfs " + path + ": cannot start its thread: " + e.what()}};
  }
  // Waiting releases the mutex the call thread needs to store its answer. The condition looks at
  // this call's own slot, because an answer for another path wakes this waiter too.
  if (!shared_->answered.wait_for(lock, timeout, [&] { return answer->has_value(); })) {
    return {Outcome::kTimedOut,
            Error{"statfs " + path + " did not return within " + std::to_string(timeout.count()) + " ms"}};
  }
  return {Outcome::kDone, std::move(**answer)};
}

}  // namespace agent::sys
