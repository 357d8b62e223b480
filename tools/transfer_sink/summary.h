#pragma once

// The live account of a local run: one line per batch the sink accepts, with
// how many values of each collector family it held and whose they were, e.g.
//   batch 12: 57 values from 10.0.0.5 — cpu 14, load 3, memory 8, net 32
// The wire carries no group, so the family is read off the metric name.

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "proto/orvane3.pb.h"

namespace agent::sink {

// The family of a metric name: its catalogue category (define/metrics.h) for
// a catalogued name, else the family of the collector that sends names with
// its prefix (define/names.h); "other" for names no collector sends, such as
// values other programs pushed through the agent's API.
std::string_view MetricGroup(std::string_view metric);

// What one batch held.
struct BatchTally {
  int64_t values = 0;
  std::set<std::string> endpoints;
  std::map<std::string_view, int64_t> groups;  // family -> values
};

BatchTally Tally(const orvane3::TransferRequest& batch);
BatchTally Tally(const orvane3::TransferStringRequest& batch);

// The line of batch `number`; `ip` (the sender's, from the request) stands in
// when no value names an endpoint.
std::string SummaryLine(int64_t number, const BatchTally& tally, const std::string& ip);

// Numbers the accepted batches from 1 and writes their lines to `out`, one
// whole line at a time and flushed, since the calls arrive on many threads.
class BatchSummary {
 public:
  explicit BatchSummary(std::FILE* out) : out_(out) {}
  void Print(const BatchTally& tally, const std::string& ip);

 private:
  std::mutex mu_;
  std::FILE* out_;
  int64_t printed_ = 0;  // guarded by mu_
};

}  // namespace agent::sink
