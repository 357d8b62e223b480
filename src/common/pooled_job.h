#pragma once

// Periodic work that needs no thread of its own: the timer service says when
// a pass is due and an executor (the agent's worker pool) runs it, so a pass
// that blocks (a remote call up to its time-out, a child process, ZooKeeper
// I/O) delays no other timer.

#include <chrono>
#include <functional>
#include <optional>

#include "common/timer_service.h"

namespace agent {

// Runs a job off the caller's task: the worker pool in the agent, in place in
// tests that step the timer themselves.
using Executor = std::function<void(std::function<void()>)>;

// One pass; returns the delay before the next one, counted from the end of
// this pass (a sleep after a pass), or none to end the task.
using Pass = std::function<std::optional<std::chrono::nanoseconds>()>;

// Runs `pass` through `run`, first `first` from now, then after each delay it
// names. Passes of one job never overlap.
void AddPooledJob(TimerService& timers, const Executor& run, std::chrono::nanoseconds first, Pass pass);

// The delay from `now` to the first tick after it of a timer that ticks at
// origin + k * period (k >= 1): a pass that took longer than a period drops
// the ticks it missed and keeps the phase.
std::chrono::nanoseconds UntilNextTick(std::chrono::steady_clock::time_point origin,
                                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds period);

}  // namespace agent
