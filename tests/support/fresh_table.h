#pragma once

// A process table that reads the host anew on every call, for tests that run a
// collector on a tree they change between runs.

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "sys/process_table.h"

namespace agent::testing {

inline std::unique_ptr<sys::ProcessTable> FreshTable(const sys::HostPaths& paths, Clock& clock = SystemClock()) {
  return std::make_unique<sys::ProcessTable>(paths, clock, std::chrono::nanoseconds(0));
}

}  // namespace agent::testing
