#pragma once

// The process-wide pseudo-random sources: one for the randomised pauses of
// delivery, one for any other draw that needs no particular seeding.

#include <cstdint>

namespace agent {

// Reseeds the process-wide generator with the current time in nanoseconds and
// returns an integer drawn uniformly from [0, n). Safe to call from any thread.
// n is expected to be positive; for n <= 0 the result is 0.
int RandInt(int n);

// An integer drawn uniformly from [lo, hi] (lo when hi < lo) from a
// process-wide engine seeded once from std::random_device. Safe to call from
// any thread. One engine under a lock rather than one per thread: a
// thread_local engine puts its 2.5 to 5 KiB into every thread's static TLS
// block, which each new thread zeroes and so keeps resident, whether or not it
// ever draws.
int64_t RandomBetween(int64_t lo, int64_t hi);

}  // namespace agent
