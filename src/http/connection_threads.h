#pragma once

// How a listener of the local API serves its connections: each on a thread of
// its own, started when the connection is accepted and ended with it, up to a
// bound; connections beyond the bound wait for a thread to come free.
//
// httplib's own pool keeps a fixed number of threads (8 here) for the life of
// the listener. A handful of clients that open connections and send nothing,
// or trickle a header a second, hold every one of them, and the API stops
// answering anyone else for as long as they like. A thread per connection
// costs nothing while the API is idle and lets slow clients hold only their
// own threads.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace agent::http {

// Connections served at the same time by one listener.
inline constexpr std::size_t kMaxConnectionThreads = 256;

class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t maxThreads);

  void enqueue(std::function<void()> serve) override;
  // Waits until every accepted connection, waiting ones included, is served.
  void shutdown() override;

 private:
  struct State;
  // Serves `first`, then whatever connections wait, and ends when none does.
  static void serveConnections(const std::shared_ptr<State>& state, std::function<void()> first);

  std::shared_ptr<State> state_;
};

}  // namespace agent::http
