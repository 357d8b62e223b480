/*
 * Sets up the shared worker pool for running HTTP handlers.
 */
#include "http/handler_pool.h"

namespace agent::http {

std::unique_ptr<WorkerPool> MakeHandlerPool(std::size_t maxThreads, std::size_t idleKept) {
  // A bound of 0 becomes 1; the maximal grace keeps work queued while all threads are busy.
  return std::make_unique<WorkerPool>(idleKept, std::chrono::nanoseconds(0), "http-handler",
                                      WorkerPool::Backlog{.busyBound = maxThreads == 0 ? 1 : maxThreads,
                                                          .grace = std::chrono::nanoseconds::max()});
}

}  // namespace agent::http
