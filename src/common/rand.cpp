/*
 * Serves random draws from two process-wide engines, each behind its own mutex. One is reseeded
 * from the wall clock at every call, the other is seeded once, on its first use.
 */
#include "common/rand.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace agent {
namespace {

// splitmix64's finaliser: seeds taken a few nanoseconds apart differ only in
// their low bits; this spreads the difference over the whole word.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine;
};

Generator& processGenerator() {
  static Generator generator;
  return generator;
}

Generator& seededOnceGenerator() {
  static Generator generator{.engine = std::mt19937_64(std::random_device{}())};
  return generator;
}

}  // namespace

int RandInt(int n) {
  // With n = 0 the bounds below would be 0 and -1, an empty range the distribution does not allow.
  if (n <= 0) {
    return 0;
  }
  auto nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  Generator& generator = processGenerator();
  std::lock_guard<std::mutex> lock(generator.mu);
  // Seeding and drawing happen under one lock, so another thread cannot reseed in between. Two
  // calls that read the same nanosecond draw the same number for equal n.
  generator.engine.seed(mix(nanos));
  return std::uniform_int_distribution<int>(0, n - 1)(generator.engine);
}

int64_t RandomBetween(int64_t lo, int64_t hi) {
  if (hi <= lo) {
    return lo;
  }
  Generator& generator = seededOnceGenerator();
  std::lock_guard<std::mutex> lock(generator.mu);
  return std::uniform_int_distribution<int64_t>(lo, hi)(generator.engine);
}

}  // namespace agent
