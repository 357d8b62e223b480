#pragma once

// The process-wide pseudo-random source of the randomised pauses of delivery.

namespace agent {

// Reseeds the process-wide generator with the current time in nanoseconds and
// returns an integer drawn uniformly from [0, n). Safe to call from any thread.
// n is expected to be positive; for n <= 0 the result is 0.
int RandInt(int n);

}  // namespace agent
