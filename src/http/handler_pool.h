#pragma once

// The threads the local API runs its handlers on, off the event loop: the
// agent's elastic worker pool, started when work comes and none is free, up
// to a bound; beyond it the work waits in order, however long, since a
// handler that waits (a push held by its transfer call) must not start
// threads without end. A thread that finds nothing to do ends at once, except
// the first few, which sleep on a condition until work comes: an idle API
// keeps a thread or two and wakes none of them.

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/worker_pool.h"

namespace agent::http {

// Handlers run at the same time, by default.
inline constexpr std::size_t kMaxHandlerThreads = 64;
// Threads kept waiting for work when there is none.
inline constexpr std::size_t kIdleHandlerThreads = 2;

// A pool of at most `maxThreads` handler threads ("http-handler") that keeps
// `idleKept` of them when idle.
std::unique_ptr<WorkerPool> MakeHandlerPool(std::size_t maxThreads = kMaxHandlerThreads,
                                            std::size_t idleKept = kIdleHandlerThreads);

}  // namespace agent::http
