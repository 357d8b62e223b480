#include "http/connection_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace agent::http {

// Shared with the detached threads, so that a thread finishing after the
// queue was shut down and freed still has its lock to release.
struct ConnectionThreads::State {
  explicit State(std::size_t max) : maxThreads(max) {}

  const std::size_t maxThreads;
  std::mutex mu;
  std::condition_variable allDone;
  std::size_t running = 0;                    // guarded by mu
  std::deque<std::function<void()>> waiting;  // guarded by mu
};

void ConnectionThreads::serveConnections(const std::shared_ptr<State>& state, std::function<void()> first) {
  pthread_setname_np(pthread_self(), "http-conn");
  std::function<void()> serve = std::move(first);
  for (;;) {
    serve();
    std::lock_guard lock(state->mu);
    if (state->waiting.empty()) {
      if (--state->running == 0) state->allDone.notify_all();
      return;
    }
    serve = std::move(state->waiting.front());
    state->waiting.pop_front();
  }
}

ConnectionThreads::ConnectionThreads(std::size_t maxThreads)
    : state_(std::make_shared<State>(maxThreads == 0 ? 1 : maxThreads)) {}

void ConnectionThreads::enqueue(std::function<void()> serve) {
  std::lock_guard lock(state_->mu);
  if (state_->running >= state_->maxThreads) {
    state_->waiting.push_back(std::move(serve));
    return;
  }
  ++state_->running;
  std::thread(serveConnections, state_, std::move(serve)).detach();
}

void ConnectionThreads::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->allDone.wait(lock, [this] { return state_->running == 0 && state_->waiting.empty(); });
}

}  // namespace agent::http
