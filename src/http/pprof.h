#pragma once

// The profiling routes under "/debug/pprof/", served by what this platform
// has: the gperftools CPU profiler, tcmalloc's heap profile when the agent
// runs under tcmalloc, the agent's threads with their states and its command
// line. Profiles the platform cannot give answer 501. Every route answers
// only callers on this host.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "http/router.h"

namespace agent::http {

// The CPU profile's length from the "seconds" parameter: 30 when absent,
// at most 300; anything but a whole number from 1 up is an error.
Result<std::chrono::seconds> ProfileSeconds(const Request& req);

// One line per thread of <proc>/self/task: "<tid> <name> <state>", after a
// first line with their count.
Result<std::string> ThreadProfile(const std::string& procRoot);

// The thread's id, name and state from a task stat line.
struct ThreadState {
  std::string tid;
  std::string name;
  std::string state;
};
Result<ThreadState> ParseTaskStat(std::string_view text);

class Pprof {
 public:
  // `clock` paces the CPU profile; `procRoot` holds "self".
  explicit Pprof(Clock& clock, std::string procRoot = "/proc");

  void Register(Router& router);

 private:
  void profile(const Request& req, Response& res);

  Clock& clock_;
  std::string procRoot_;
  // The CPU profiler is one per process: one profile at a time.
  std::mutex profiling_;
};

}  // namespace agent::http
