// The disk spill: a 1000-value batch appended by the spill writer, and spill
// files read back end to end by the resender (lines decoded, handed on in
// chunks of 1000, the file deleted), with a sender that takes every chunk at
// once and pauses that take no time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/file_state.h"
#include "cache/resender.h"
#include "cache/spill_writer.h"
#include "config/config.h"
#include "micro_inputs.h"

namespace agent::bench {
namespace {

constexpr int kBatch = 1000;

// A delivery environment whose primary sender counts what it is handed.
struct CountingEnv {
  config::Source config;
  metrics::Stats stats;
  cache::Pauser pauser{[](std::chrono::nanoseconds) {}};
  cache::DeliveryEnv env;
  int64_t sent = 0;

  explicit CountingEnv(const std::string& dataDir) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->resend = config::ResendSection{
        .enabled = true, .splittime = 60, .retentiontime = 3600, .datadir = dataDir, .datadirgray = dataDir + "gray"};
    config.Set(cfg);
    env.update = [this](const cache::Batch& b, int) {
      sent += static_cast<int64_t>(b.size());
      return Status{};
    };
    env.config = &config;
    env.stats = &stats;
    env.clock = &SystemClock();
    env.randInt = [](int) { return 0; };
    env.pauser = &pauser;
  }
};

// One flush's batch spilled: the writer's choice of file and the append.
void BM_SpillWrite(benchmark::State& state) {
  TempDir tmp;
  const std::string dataDir = tmp.path() + "/data";
  CountingEnv counting(dataDir);
  cache::FileStateMap states(SystemClock());
  cache::SpillWriter writer(counting.env, states);
  const cache::Batch batch = CollectedBatch(kBatch);
  // Bounds the file, and the page cache it takes, on a long run.
  constexpr int kBatchesPerFile = 100;
  int64_t written = 0;
  int inFile = 0;
  for (auto _ : state) {
    written += writer.startToStore(dataDir, batch);
    if (++inFile == kBatchesPerFile) {
      state.PauseTiming();
      for (const auto& entry : std::filesystem::directory_iterator(dataDir)) {
        std::filesystem::remove(entry.path());
      }
      inFile = 0;
      state.ResumeTiming();
    }
  }
  if (written != state.iterations() * kBatch) {
    state.SkipWithError("some values did not reach the spill file");
  }
  state.SetItemsProcessed(written);
}
BENCHMARK(BM_SpillWrite);

// A spill file of state.range(0) values read back and delivered. Each pass
// deletes the file it read, so every iteration gets it anew as a hard link of
// one written before, outside the timing.
void BM_ResendRead(benchmark::State& state) {
  const auto values = static_cast<int>(state.range(0));
  TempDir tmp;
  const std::string dataDir = tmp.path() + "/data";
  std::filesystem::create_directories(dataDir);
  CountingEnv counting(dataDir);
  cache::FileStateMap states(SystemClock());
  const std::string original = tmp.path() + "/original";
  const cache::Batch batch = CollectedBatch(kBatch);
  for (int done = 0; done < values; done += kBatch) {
    cache::StoreThroughBuff(original, batch, states);
  }
  std::atomic<int64_t> latest{0};
  cache::Resender resender(counting.env, states, latest);
  const std::string path = dataDir + "/1700000000";
  for (auto _ : state) {
    state.PauseTiming();
    if (::link(original.c_str(), path.c_str()) != 0) {
      state.SkipWithError("cannot link the spill file");
      break;
    }
    state.ResumeTiming();
    if (resender.ReadThroughBuff(path, cache::Direction::kPrimary) != cache::FileResult::kDelivered) {
      state.SkipWithError("the spill file was not delivered");
      break;
    }
  }
  if (counting.sent != state.iterations() * values) {
    state.SkipWithError("some values were not read back");
  }
  state.SetItemsProcessed(counting.sent);
}
BENCHMARK(BM_ResendRead)->Arg(kBatch)->Arg(100 * kBatch);

}  // namespace
}  // namespace agent::bench
