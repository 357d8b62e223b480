// docs/metrics.md is the reference list of the metrics the agent sends. These
// tests hold it to the code: the same names as the code defines, and for every
// metric the collectors send on the fixture host, the collector, interval
// setting and tag keys the page gives it; likewise the series of the
// Prometheus exposition with their labels.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/self_metrics.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/orvane3.pb.h"
#include "support/markdown_table.h"
#include "support/named_metrics.h"
#include "support/registry_run.h"

namespace agent::testing {
namespace {

// Picks the table by its header, and its column order fixes the cell numbers read in
// documentedMetrics: 0 name, 2 tags, 3 collector, 4 interval. A column added or moved in the page
// has to be changed here and there together.
constexpr char kMetricHeader[] = "| Metric | Unit | Tags | Collector | Interval | Meaning |";
constexpr char kSeriesHeader[] = "| Series | Labels | Meaning |";

// Metrics whose collector cannot send them on a test machine, so the run on
// the fixture host cannot confirm their row; each with the reason.
const std::map<std::string, std::string> kNotSentOnFixtureHost = {
    {"sys.host.agentupdate.cpu.usage", "the agent's updater does not run on a test machine"},
    {"sys.host.agentupdate.memory.used", "the agent's updater does not run on a test machine"},
};

// The part of a row that the tests compare, with its line for the failure messages. Unit and
// meaning are not kept, so no test holds the page to the code on them.
struct DocMetric {
  int line = 0;
  std::string collector;
  std::string interval;
  std::set<std::string> tags;
};

// A file that cannot be opened gives empty text and no error, which is why documentedMetrics
// checks for empty text first.
std::string readDoc(const std::string& name) {
  std::ifstream in(std::string(AGENT_DOCS_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The metric rows of docs/metrics.md by name; a malformed or repeated row
// fails the test.
std::map<std::string, DocMetric> documentedMetrics() {
  std::map<std::string, DocMetric> metrics;
  const std::string doc = readDoc("metrics.md");
  EXPECT_FALSE(doc.empty()) << "docs/metrics.md is missing or empty";
  auto rows = TableRows(doc, kMetricHeader);
  EXPECT_TRUE(rows.ok()) << "docs/metrics.md: " << rows.error().message;
  // A plain return after EXPECT, since the ASSERT macros work only in functions that return void.
  if (!rows.ok()) return metrics;
  for (const TableRow& row : rows.value()) {
    auto name = CodeSpan(row.cells[0]);
    auto tags = CodeSpanList(row.cells[2]);
    auto collector = CodeSpan(row.cells[3]);
    auto interval = CodeSpan(row.cells[4]);
    // A bad row fails the test but is then skipped, so the remaining rows are still read. Its
    // metric is absent from the result and can show up again as missing in the names test.
    if (!name.ok() || !tags.ok() || !collector.ok() || !interval.ok()) {
      ADD_FAILURE() << "docs/metrics.md line " << row.line << ": metric, collector and interval are code spans, "
                    << "tags a list of code spans or \"none\"";
      continue;
    }
    DocMetric metric{row.line, collector.value(), interval.value(), {tags.value().begin(), tags.value().end()}};
    // On a repeated name emplace keeps the first row and `at` points to it, so the message can
    // give both lines.
    auto [at, added] = metrics.emplace(name.value(), metric);
    EXPECT_TRUE(added) << "docs/metrics.md line " << row.line << ": " << name.value() << " already listed on line "
                       << at->second.line;
  }
  return metrics;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "(none)" : out;
}

// The keys of "process=nginx,pid=12,type=cmd".
std::set<std::string> tagKeys(const std::string& tags) {
  std::set<std::string> keys;
  std::stringstream items(tags);
  // An item without '=' counts as a key in full, because find then returns npos and substr takes
  // everything. Empty tags give no keys, as the first getline already fails.
  for (std::string item; std::getline(items, item, ',');) keys.insert(item.substr(0, item.find('=')));
  return keys;
}

TEST(MetricsDoc, ListsExactlyTheMetricNamesTheCodeDefines) {
  // The code's side is a union: the names it defines, plus those the collectors really send on the
  // fixture host, so that a name found in only one of the two still has to be documented.
  std::set<std::string> code = NamedMetrics();
  metrics::Gauges gauges;
  auto runs = RunRegistryOnFixtureHost(gauges);
  ASSERT_TRUE(runs.ok()) << runs.error().message;
  for (const CollectorRun& run : runs.value()) {
    if (!run.values) continue;
    for (const auto& value : *run.values) code.insert(value->metric());
  }
  std::set<std::string> documented;
  for (const auto& [name, metric] : documentedMetrics()) documented.insert(name);

  // Both differences are gathered in full before any check, so one run names all the rows to add
  // or remove.
  std::set<std::string> missing;
  std::set<std::string> extra;
  for (const std::string& name : code) {
    if (!documented.count(name)) missing.insert(name);
  }
  for (const std::string& name : documented) {
    if (!code.count(name)) extra.insert(name);
  }
  EXPECT_TRUE(missing.empty()) << "metrics the code sends but docs/metrics.md does not list: " << joined(missing);
  EXPECT_TRUE(extra.empty()) << "metrics docs/metrics.md lists but the code does not define: " << joined(extra);
}

TEST(MetricsDoc, GivesEachMetricTheCollectorIntervalAndTagsThatSendIt) {
  const std::map<std::string, DocMetric> documented = documentedMetrics();
  metrics::Gauges gauges;
  auto runs = RunRegistryOnFixtureHost(gauges);
  ASSERT_TRUE(runs.ok()) << runs.error().message;

  std::set<std::string> sent;
  for (const CollectorRun& run : runs.value()) {
    if (!run.values) continue;
    const std::string interval(IntervalSetting(run.interval));
    for (const auto& value : *run.values) {
      const std::string& name = value->metric();
      // A metric can come several times with different tags. Its first value is held to the
      // collector and interval of the row, while the tag keys are checked on every value.
      const bool first = sent.insert(name).second;
      auto doc = documented.find(name);
      if (doc == documented.end()) continue;  // reported by the names test
      SCOPED_TRACE("docs/metrics.md line " + std::to_string(doc->second.line) + ": " + name);
      if (first) {
        EXPECT_EQ(doc->second.collector, run.collector);
        EXPECT_EQ(doc->second.interval, interval);
      }
      // This goes one way only: a key that is sent must be documented, but a documented key that
      // no value carried passes.
      for (const std::string& key : tagKeys(value->tags())) {
        EXPECT_EQ(doc->second.tags.count(key), 1u)
            << "tag \"" << key << "\" sent (tags " << value->tags() << ") but not documented";
      }
    }
  }

  // The loop above sees only what was sent, so a documented metric that never arrived would pass
  // unchecked. Such a name fails here unless kNotSentOnFixtureHost lists it, as it does
  // sys.host.agentupdate.cpu.usage.
  std::set<std::string> unconfirmed;
  for (const auto& [name, metric] : documented) {
    if (!sent.count(name) && !kNotSentOnFixtureHost.count(name)) unconfirmed.insert(name);
  }
  EXPECT_TRUE(unconfirmed.empty()) << "documented metrics no collector sent on the fixture host, so their rows "
                                      "are unchecked (prime the run, or list them with a reason): "
                                   << joined(unconfirmed);
}

// The series table of the exposition section: name -> documented label names.
std::map<std::string, std::set<std::string>> documentedSeries() {
  std::map<std::string, std::set<std::string>> series;
  auto rows = TableRows(readDoc("metrics.md"), kSeriesHeader);
  EXPECT_TRUE(rows.ok()) << "docs/metrics.md: " << rows.error().message;
  if (!rows.ok()) return series;
  for (const TableRow& row : rows.value()) {
    auto name = CodeSpan(row.cells[0]);
    auto labels = CodeSpanList(row.cells[1]);
    if (!name.ok() || !labels.ok()) {
      ADD_FAILURE() << "docs/metrics.md line " << row.line << ": the series is a code span, its labels a list of "
                    << "code spans or \"none\"";
      continue;
    }
    // Labels are kept as a set, so their order in the cell does not matter.
    EXPECT_TRUE(
        series.emplace(name.value(), std::set<std::string>(labels.value().begin(), labels.value().end())).second)
        << "docs/metrics.md line " << row.line << ": " << name.value() << " is listed twice";
  }
  return series;
}

TEST(MetricsDoc, ListsExactlyTheSeriesOfTheExpositionWithTheirLabels) {
  // Every gauge set once by the collectors, and every agent series with all
  // its label values present.
  metrics::Gauges gauges;
  gauges.RegisterMemGauges();
  ASSERT_TRUE(RunRegistryOnFixtureHost(gauges).ok());
  // The connection pools set these at their first connection.
  gauges.TransferConnCreateNums().Add({{"connections", "TransferCreate"}}).Set(1);
  // A labelled gauge has a sample only once Add has created it for that label set. The value 1 is
  // arbitrary, as only names and labels are compared.
  gauges.HbsConnCreateNums().Add({{"connections", "HbsCreate"}}).Set(1);
  metrics::Stats stats;
  stats.GroupLatency.Record("funcs.CpuMetrics", {.lastCycle = 1700000000, .values = 10, .latencyMs = 5});
  http::AgentReadings readings;
  readings.hasGray = true;
  // Collect returns the state of this moment, so each gauge has to be set before it. The agent's
  // own series do not come from this registry and are appended next, so that one list is held
  // against the one table.
  std::vector<prometheus::MetricFamily> families = gauges.Registry().Collect();
  for (prometheus::MetricFamily& family : http::AgentFamilies(stats, readings)) families.push_back(std::move(family));

  const std::map<std::string, std::set<std::string>> documented = documentedSeries();
  std::set<std::string> missing;
  std::set<std::string> exposed;
  for (const prometheus::MetricFamily& family : families) {
    exposed.insert(family.name);
    auto doc = documented.find(family.name);
    if (doc == documented.end()) {
      missing.insert(family.name);
      continue;
    }
    for (const prometheus::ClientMetric& sample : family.metric) {
      std::set<std::string> labels;
      for (const prometheus::ClientMetric::Label& label : sample.label) labels.insert(label.name);
      // Stricter than the tag check for metrics: each sample must carry exactly the documented
      // labels, no more and no fewer. A family without samples is checked by its name alone.
      EXPECT_EQ(labels, doc->second) << family.name;
    }
  }
  std::set<std::string> extra;
  for (const auto& [name, labels] : documented) {
    if (!exposed.count(name)) extra.insert(name);
  }
  EXPECT_TRUE(missing.empty()) << "series /api/metrics serves but docs/metrics.md does not list: " << joined(missing);
  EXPECT_TRUE(extra.empty()) << "series docs/metrics.md lists but /api/metrics does not serve: " << joined(extra);
}

TEST(MarkdownTable, ReadsRowsOfTheTablesWithTheHeader) {
  const std::string doc =
      "# Title\n"
      "| Metric | Unit |\n"
      "|---|---|\n"
      "| `a.b.c` | % |\n"
      "| `d.e.f` | bytes |\n"
      "\n"
      "| Other | Unit |\n"
      "|---|---|\n"
      "| `x` | y |\n"
      "\n"
      "| Metric | Unit |\n"
      "|:--|--:|\n"
      "| `g.h.i` | KiB |\n";
  auto rows = TableRows(doc, "| Metric | Unit |");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // Two rows from the first table and one from the last; the table headed "Other" between them is
  // left out. The last table also shows that a separator line with alignment colons is accepted.
  ASSERT_EQ(rows.value().size(), 3u);
  EXPECT_EQ(rows.value()[0].cells, (std::vector<std::string>{"`a.b.c`", "%"}));
  // Lines count from 1 over the whole document, not within the table: title 1, header 2, separator
  // 3, `a.b.c` 4, `d.e.f` 5.
  EXPECT_EQ(rows.value()[1].line, 5);
  EXPECT_EQ(rows.value()[2].cells, (std::vector<std::string>{"`g.h.i`", "KiB"}));
}

TEST(MarkdownTable, NamesTheLineOfAMalformedTable) {
  // A row may have neither more nor fewer cells than the header, and the line after the header
  // must be the separator. In the last case the text ends at the header, so there is no following
  // line to name and the message has no number.
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"| Metric | Unit |\n|---|---|\n| `a` | % | extra |\n", "line 3: a row of 3 cells in a table of 2"},
      {"| Metric | Unit |\n|---|---|\n| `a` |\n", "line 3: a row of 1 cells in a table of 2"},
      {"| Metric | Unit |\n| `a` | % |\n", "line 2: the header is not followed by a |---| line of 2 cells"},
      {"text\n| Metric | Unit |", "the last header is not followed by a |---| line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto rows = TableRows(c.doc, "| Metric | Unit |");
    // Has to be an ASSERT, because error() is read next and makes sense only for a failed result.
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, c.error);
  }
}

TEST(MarkdownTable, ReadsCodeSpansOfACell) {
  EXPECT_EQ(CodeSpan(" `sys.host.cpu.usage` ").value(), "sys.host.cpu.usage");
  EXPECT_EQ(CodeSpanList("`device`, `mount`").value(), (std::vector<std::string>{"device", "mount"}));
  // The bare word "none" is how a cell states that it has no tags or labels; it gives an empty
  // list and not an error.
  EXPECT_TRUE(CodeSpanList("none").value().empty());
  // In order: text without backticks, two spans without a comma, an empty span, a span that is not
  // closed, and a list whose second item is not a span. One bad item spoils the whole cell.
  for (const char* bad : {"sys.host.cpu.usage", "`a` `b`", "``", "`a", "`a`, b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CodeSpanList(bad).ok());
  }
}

}  // namespace
}  // namespace agent::testing
