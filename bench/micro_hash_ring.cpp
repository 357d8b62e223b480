// The consistent-hash choice of a heartbeat server for the agent's address,
// among state.range(0) servers. The agent builds the ring from the current
// server list at every choice, so both the lookup alone and build plus lookup
// are measured.

#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "grpc/hash_ring.h"

namespace agent::bench {
namespace {

std::set<std::string> servers(int n) {
  std::set<std::string> members;
  for (int i = 0; i < n; ++i) {
    members.insert("10.128." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":8433");
  }
  return members;
}

void BM_HashRingLookup(benchmark::State& state) {
  const grpc::HashRing ring(servers(static_cast<int>(state.range(0))));
  const std::string ip = "10.20.30.40";
  for (auto _ : state) {
    auto chosen = ring.Get(ip);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashRingLookup)->Arg(3)->Arg(20)->Arg(200);

void BM_HashRingBuildAndLookup(benchmark::State& state) {
  const std::set<std::string> members = servers(static_cast<int>(state.range(0)));
  const std::string ip = "10.20.30.40";
  for (auto _ : state) {
    auto chosen = grpc::HashRing(members).Get(ip);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashRingBuildAndLookup)->Arg(3)->Arg(20)->Arg(200);

}  // namespace
}  // namespace agent::bench
