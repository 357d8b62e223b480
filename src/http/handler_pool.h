#pragma once

// The threads the local API runs its handlers on, off the event loop: started
// when work comes and none is free, up to a bound; beyond it the work waits in
// order. A thread that finds nothing to do ends, except the first few, which
// sleep on a condition until work comes: an idle API keeps a thread or two
// and wakes none of them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace agent::http {

// Handlers run at the same time, by default.
inline constexpr std::size_t kMaxHandlerThreads = 64;
// Threads kept waiting for work when there is none.
inline constexpr std::size_t kIdleHandlerThreads = 2;

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t maxThreads = kMaxHandlerThreads, std::size_t idleKept = kIdleHandlerThreads);
  // Waits until every piece of work handed in has run and the threads ended.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> work);

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace agent::http
