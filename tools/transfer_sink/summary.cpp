/*
 * Turns an accepted batch into one line of text. Both Tally overloads run the same template, which
 * passes each metric name through MetricGroup and gathers counts and endpoints in a BatchTally.
 * BatchSummary::Print then numbers that tally and has SummaryLine word it. Only the numbering and
 * the writing share state, so tallying needs no lock.
 */
#include "summary.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "define/metrics.h"

namespace agent::sink {
namespace {

// The families of the names define/names.h lists, by prefix, plus the
// process counts that the catalogue leaves out; the first match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPrefixGroups = {{
    {"sys.host.memory.", define::MEM},
    {"sys.host.open.file.", "openfile"},
    {"sys.host.tcp.", define::SOCKET},
    {"sys.host.net.", define::NET},
    {"sys.host.kernel.log", define::KLOG},
    {"sys.host.agent", define::SELF},  // agent.* and agentupdate.*
    {"sys.host.filled.", define::SELF},
    {"sys.host.port.", "port"},
    {"sys.host.topprocess.", "top"},
    {"sys.host.process.", define::PROC},
}};

// Built once, on first use; initialisation of a function-local static is thread-safe. emplace
// keeps the first category when a name is listed twice.
const std::unordered_map<std::string_view, std::string_view>& catalogueGroups() {
  static const std::unordered_map<std::string_view, std::string_view> groups = [] {
    std::unordered_map<std::string_view, std::string_view> byName;
    for (const auto& [category, entries] : define::MetricOverview()) {
      for (const define::Metric& m : entries) {
        byName.emplace(m.Name, category);
      }
    }
    return byName;
  }();
  return groups;
}

template <typename Batch>
BatchTally tally(const Batch& batch) {
  BatchTally t;
  for (const auto& v : batch.metricvalues()) {
    ++t.values;
    ++t.groups[MetricGroup(v.metric())];
    // A value without an endpoint still counts in values and groups; if none names one, the set
    // stays empty and SummaryLine falls back to the ip.
    if (!v.endpoint().empty()) {
      t.endpoints.insert(v.endpoint());
    }
  }
  return t;
}

}  // namespace

std::string_view MetricGroup(std::string_view metric) {
  const auto& catalogue = catalogueGroups();
  if (auto it = catalogue.find(metric); it != catalogue.end()) {
    return it->second;
  }
  // Reached only by names the catalogue lacks, so an exact entry overrides its prefix: an
  // uncatalogued "sys.host.port.x" gives "port".
  for (const auto& [prefix, group] : kPrefixGroups) {
    if (metric.starts_with(prefix)) {
      return group;
    }
  }
  return "other";
}

BatchTally Tally(const orvane3::TransferRequest& batch) { return tally(batch); }
BatchTally Tally(const orvane3::TransferStringRequest& batch) { return tally(batch); }

std::string SummaryLine(int64_t number, const BatchTally& tally, const std::string& ip) {
  std::string line = "batch " + std::to_string(number) + ": " + std::to_string(tally.values) +
                     (tally.values == 1 ? " value" : " values") + " from ";
  if (tally.endpoints.empty()) {
    line += ip.empty() ? "an unnamed sender" : ip;
  }
  const char* separator = "";
  for (const std::string& endpoint : tally.endpoints) {
    line += separator + endpoint;
    separator = ", ";
  }
  // Sets and maps iterate sorted, so the order is stable: endpoints {a, b} and groups {x: 1, y: 2}
  // end as "a, b — x 1, y 2". Without groups the dash is left out too.
  separator = " — ";
  for (const auto& [group, count] : tally.groups) {
    line += separator;
    line += group;
    line += " " + std::to_string(count);
    separator = ", ";
  }
  return line;
}

void BatchSummary::Print(const BatchTally& tally, const std::string& ip) {
  // Held across numbering and writing, so lines come out in number order.
  std::lock_guard lock(mu_);
  const std::string line = SummaryLine(++printed_, tally, ip) + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

}  // namespace agent::sink
