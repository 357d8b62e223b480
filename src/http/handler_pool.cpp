#include "http/handler_pool.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace agent::http {

// Shared with the detached threads, so that the last one to end still has
// its lock after the pool waited for it.
struct HandlerPool::State {
  State(std::size_t max, std::size_t idle) : maxThreads(max), idleKept(idle) {}

  const std::size_t maxThreads;
  const std::size_t idleKept;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::function<void()>> waiting;  // guarded by mu
  std::size_t threads = 0;                    // guarded by mu
  // Threads asleep that no work has claimed yet, and the claims not yet
  // taken up by a woken thread: a piece of work claims one sleeper, so that
  // two pieces handed in at once never wait for one thread.
  std::size_t idle = 0;      // guarded by mu
  std::size_t wakeups = 0;   // guarded by mu
  bool closing = false;                       // guarded by mu
};

HandlerPool::HandlerPool(std::size_t maxThreads, std::size_t idleKept)
    : state_(std::make_shared<State>(maxThreads == 0 ? 1 : maxThreads, idleKept)) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [this] { return state_->threads == 0; });
}

void HandlerPool::Submit(std::function<void()> work) {
  std::lock_guard lock(state_->mu);
  state_->waiting.push_back(std::move(work));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->wakeups;
    state_->changed.notify_all();
    return;
  }
  if (state_->threads >= state_->maxThreads) return;  // taken by the next thread that comes free
  ++state_->threads;
  std::thread(serve, state_).detach();
}

void HandlerPool::serve(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), "http-handler");
  std::unique_lock lock(state->mu);
  for (;;) {
    if (!state->waiting.empty()) {
      std::function<void()> work = std::move(state->waiting.front());
      state->waiting.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it holds goes before the pool may end
      lock.lock();
      continue;
    }
    if (state->closing || state->idle >= state->idleKept) break;
    ++state->idle;
    state->changed.wait(lock, [&] { return state->closing || state->wakeups > 0; });
    if (state->wakeups > 0) {
      --state->wakeups;
    } else {
      --state->idle;
    }
  }
  if (--state->threads == 0) state->changed.notify_all();
}

}  // namespace agent::http
