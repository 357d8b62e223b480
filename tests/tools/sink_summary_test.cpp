// The sink's per-batch summary: the family read off each metric name, and the
// line a person watching a local run reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "define/metrics.h"
#include "define/names.h"
#include "summary.h"

namespace agent::sink {
namespace {

// A name added to the catalogue or to the collectors' list without a family
// would be summed up as "other".
TEST(MetricGroupTest, EveryNameACollectorSendsHasAFamily) {
  for (const auto& [category, entries] : define::MetricOverview()) {
    for (const define::Metric& m : entries) {
      EXPECT_EQ(MetricGroup(m.Name), category) << m.Name;
    }
  }
  for (const char* name : define::CollectorNames) {
    EXPECT_NE(MetricGroup(name), "other") << name;
  }
}

TEST(MetricGroupTest, FamilyOfName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sys.host.cpu.usage", "cpu"},
      {"sys.host.disk.df.used", "disk"},
      {"sys.host.disk.io.util", "io"},  // the catalogue, not the "disk" prefix
      {"sys.host.loadavg5min", "load"},
      {"sys.host.memory.used.percent", "memory"},
      {"sys.host.net.in.bytes", "net"},
      {"sys.host.tcp.timewait.count", "socket"},
      {"sys.host.open.file.max", "openfile"},
      {"sys.host.process.count.percent", "process"},  // not catalogued
      {"sys.host.agentupdate.cpu.usage", "self_monitor"},
      {"sys.host.filled.data.volume", "self_monitor"},
      {"sys.host.topprocess.open.file", "top"},
      {"sys.host.port.alive", "port"},
      {"sys.host.kernel.log", "kernel_log"},
      {"app.requests", "other"},  // pushed by another program
      {"sys.host.cpu", "other"},  // a prefix of catalogued names, not one of them
      {"", "other"},
  };
  for (const auto& [metric, group] : cases) {
    EXPECT_EQ(MetricGroup(metric), group) << metric;
  }
}

orvane3::TransferRequest batchOf(const std::vector<std::pair<std::string, std::string>>& metricAndEndpoint) {
  orvane3::TransferRequest batch;
  batch.set_ip("10.0.0.9");
  for (const auto& [metric, endpoint] : metricAndEndpoint) {
    auto* v = batch.add_metricvalues();
    v->set_metric(metric);
    v->set_endpoint(endpoint);
  }
  return batch;
}

TEST(SummaryLineTest, CountsValuesPerFamilyAndNamesTheEndpoints) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string ip;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"sys.host.cpu.idle", "10.0.0.5"},
        {"sys.host.memory.used", "10.0.0.5"},
        {"sys.host.cpu.user", "10.0.0.5"},
        {"app.requests", "10.0.0.5"}},
       "10.0.0.9",
       "batch 7: 4 values from 10.0.0.5 — cpu 2, memory 1, other 1"},
      {{{"sys.host.cpu.idle", "b-host"}, {"sys.host.cpu.idle", "a-host"}},
       "10.0.0.9",
       "batch 7: 2 values from a-host, b-host — cpu 2"},
      // Values without an endpoint: the sender's address stands in.
      {{{"sys.host.port.alive", ""}}, "10.0.0.9", "batch 7: 1 value from 10.0.0.9 — port 1"},
      {{}, "", "batch 7: 0 values from an unnamed sender"},
  };
  for (const Case& c : cases) {
    orvane3::TransferRequest batch = batchOf(c.values);
    EXPECT_EQ(SummaryLine(7, Tally(batch), c.ip), c.line);
  }
}

TEST(SummaryLineTest, StringBatchesAreCountedAlike) {
  orvane3::TransferStringRequest batch;
  auto* v = batch.add_metricvalues();
  v->set_metric("sys.host.net.in.bytes");
  v->set_endpoint("10.0.0.5");
  EXPECT_EQ(SummaryLine(1, Tally(batch), ""), "batch 1: 1 value from 10.0.0.5 — net 1");
}

}  // namespace
}  // namespace agent::sink
