#pragma once

// statfs with a time-out. On a network filesystem whose server is gone statfs
// can block for minutes or for ever, and the filesystem collector must still
// report the other mounts. Each call runs on a thread of its own and the
// caller waits at most the time-out. A call that does not return in time is
// left to finish on its thread; until it does, no other call is started on
// the same path, so a hung mount holds one thread, not one more every cycle.
// The guard remembers those calls for as long as it lives: the agent keeps
// one for every cycle of the filesystem collector.

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "sys/fs_stats.h"

namespace agent::sys {

class StatfsGuard {
 public:
  enum class Outcome {
    kDone,      // `stats` is the answer of statfs, or the error of starting its thread
    kTimedOut,  // statfs did not answer in time; it goes on in the background
    kBusy,      // an earlier call on the path has not returned yet; none was started
  };
  struct Answer {
    Outcome outcome;
    Result<FsStats> stats;  // an error for kTimedOut and kBusy
  };

  // `statfs` runs on the call threads, possibly after the guard is gone: it
  // must be safe to call from any thread at any time.
  explicit StatfsGuard(StatFsFn statfs);
  StatfsGuard(const StatfsGuard&) = delete;
  StatfsGuard& operator=(const StatfsGuard&) = delete;

  // statfs on `path`, waiting at most `timeout` for its answer.
  Answer Stat(const std::string& path, std::chrono::milliseconds timeout);

 private:
  // What the guard shares with its call threads; it lives as long as either.
  struct Shared;

  StatFsFn statfs_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::sys
