// A single value: building it, its JSON form both ways, and the encoding of a
// 1000-value transfer request.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "funcs/metric_value.h"
#include "micro_inputs.h"
#include "proto/json.h"
#include "proto/metric_value_json.h"
#include "proto/orvane3.pb.h"

namespace agent::bench {
namespace {

constexpr int kValues = 1000;

// The JSON lines of a batch, as the spill files hold them.
std::vector<std::string> jsonLines(const cache::Batch& batch) {
  std::vector<std::string> lines;
  for (const auto& v : batch) {
    std::string line;
    proto::AppendJson(*v, line);
    lines.push_back(std::move(line));
  }
  return lines;
}

int64_t totalSize(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const auto& l : lines) {
    bytes += static_cast<int64_t>(l.size());
  }
  return bytes;
}

// What a collector does per reading: a value with its tags joined and its
// reading rounded to one decimal.
void BM_NewMetricValue(benchmark::State& state) {
  const std::string metric = "sys.host.process.cpu.usage";
  const std::string type = "gauge";
  const std::vector<std::string> tags{"process=nginx", "pid=14231", "user=www-data"};
  double reading = 3.14159;
  for (auto _ : state) {
    MetricValuePtr v = funcs::NewMetricValue(metric, reading, type, tags);
    benchmark::DoNotOptimize(v);
    reading += 0.25;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewMetricValue);

// The wire JSON writer, one spill line per value.
void BM_MetricValueToJson(benchmark::State& state) {
  const cache::Batch batch = CollectedBatch(kValues);
  std::string out;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& v : batch) {
      out.clear();
      proto::AppendJson(*v, out);
      bytes += static_cast<int64_t>(out.size());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MetricValueToJson);

// Reading a spill line back: the generic reader (any message, through a JSON
// document) next to the reader made for this one message.
template <typename Read>
void readLines(benchmark::State& state, Read read) {
  const std::vector<std::string> lines = jsonLines(CollectedBatch(kValues));
  orvane3::TransferRequest_MetricValue value;
  for (auto _ : state) {
    for (const auto& line : lines) {
      Status status = read(line, value);
      if (!status.ok()) {
        state.SkipWithError(status.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * totalSize(lines));
}

void BM_MetricValueFromJsonGeneric(benchmark::State& state) {
  readLines(state,
            [](const std::string& line, orvane3::TransferRequest_MetricValue& v) { return proto::FromJson(line, v); });
}
BENCHMARK(BM_MetricValueFromJsonGeneric);

void BM_MetricValueFromJsonFast(benchmark::State& state) {
  readLines(state, [](const std::string& line, orvane3::TransferRequest_MetricValue& v) {
    return proto::MetricValueFromJson(line, v);
  });
}
BENCHMARK(BM_MetricValueFromJsonFast);

// The request of one flush: the batch's shared values lent to the request, as
// the transfer client does, and the request serialized as gRPC sends it.
void BM_TransferRequestEncode(benchmark::State& state) {
  const cache::Batch batch = CollectedBatch(kValues);
  orvane3::TransferRequest req;
  req.set_ip("10.20.30.40");
  req.set_token("0123456789");
  req.set_sessionid("6f1c2a7e-4b1d-4c8e-9a57-3f0d2b8e1c44");
  auto* values = req.mutable_metricvalues();
  values->Reserve(kValues);
  for (const auto& v : batch) {
    values->UnsafeArenaAddAllocated(v.get());
  }
  std::string wire;
  for (auto _ : state) {
    wire.clear();
    if (!req.SerializeToString(&wire)) {
      state.SkipWithError("serialization failed");
      break;
    }
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
  // The values belong to the batch: taken back before the request frees them.
  values->UnsafeArenaExtractSubrange(0, values->size(), nullptr);
}
BENCHMARK(BM_TransferRequestEncode);

}  // namespace
}  // namespace agent::bench
