#pragma once

// The one-shot queue of a children watch: exactly one event ends the wait,
// either the change itself or the news that the watch is gone with its session.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "zookeeper/session_state.h"

namespace agent::zookeeper {

class WatchQueue {
 public:
  // Keeps the first event; later ones are dropped.
  void Deliver(WatchEvent event);
  // The session behind the watch was closed: a waiting reader gets a
  // not-watching event.
  void Close(const std::string& path);

  // Blocks until the event (or the close) arrives.
  WatchEvent Wait();
  // The same with a limit; nothing when it passed first.
  std::optional<WatchEvent> WaitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<WatchEvent> event_;
};

}  // namespace agent::zookeeper
