// "/status" in a real browser: headless Chromium loads the page from a served
// agent state, runs its script, and the DOM it dumps must hold the values the
// page read from "/status/data". Chromium is part of the test setup
// (scripts/setup.sh); without it the test fails.

#include <gtest/gtest.h>

#include <regex>

#include "cron/heartbeat.h"
#include "status_fixture.h"

namespace agent::http {
namespace {

using agent::testing::ProcessResult;
using agent::testing::RunProcess;
using agent::testing::TempDir;
using testing::ServedRoutes;
using testing::StatusParts;

// Chromium's path, empty when it is not installed.
std::string chromiumPath() {
  ProcessResult which = RunProcess({"/bin/sh", "-c", "command -v chromium"}, ".");
  std::string path = which.exitStatus == 0 ? which.out : "";
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

// The DOM of `url` after its scripts ran for a few seconds of virtual time.
ProcessResult dumpDom(const std::string& chromium, const std::string& url) {
  TempDir profile;
  return RunProcess({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + profile.path(), "--virtual-time-budget=8000", "--dump-dom", url},
                    profile.path(), std::chrono::seconds(30));
}

TEST(StatusPageInBrowser, ShowsTheServedValues) {
  const std::string chromium = chromiumPath();
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed: run scripts/setup.sh (it installs Debian's chromium)";
  StatusParts s;
  ServedRoutes served(s.deps);
  const ProcessResult run = dumpDom(chromium, "http://127.0.0.1:" + std::to_string(served.port()) + "/status");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string& dom = run.out;

  EXPECT_NE(dom.find(std::string("<span id=\"version\">") + cron::kAgentVersion + "</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td id=\"ip\">10.1.2.3</td>"), std::string::npos);
  EXPECT_NE(dom.find("10.0.0.7:8433, 10.0.0.8:8433"), std::string::npos);
  // The heartbeat instance, then the same one as the server in use.
  EXPECT_NE(dom.find("<td>10.0.0.9:8434</td><td>10.0.0.9:8434</td>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      dom, std::regex(R"(<tr><td>funcs\.CpuMetrics</td><td class="num">10</td><td>[^<]*5 s ago\)</td>)"
                      R"(<td class="num">17</td><td class="num">42</td></tr>)")))
      << dom;
  EXPECT_NE(dom.find("<td>funcs.MemMetrics</td><td class=\"num\">60</td><td class=\"muted\">not run yet</td>"),
            std::string::npos);
  EXPECT_NE(dom.find("<td class=\"num\" id=\"queue-length\">7</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"num bad\" id=\"blocked\">1</td>"), std::string::npos);
  EXPECT_NE(dom.find("(60 s window): batches go to the spill"), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"num\">15 B</td>"), std::string::npos);  // the spill backlog

  // The delivered chart: minutes 0 and 1 joined by a line, the gap of minute
  // 2, minute 3 alone as a dot.
  std::smatch chart;
  ASSERT_TRUE(std::regex_search(dom, chart, std::regex(R"(<svg id="chart-delivered"[^>]*>(.*?)</svg>)"))) << dom;
  const std::string svg = chart[1].str();
  std::smatch line;
  ASSERT_TRUE(std::regex_search(svg, line, std::regex(R"re(<polyline points="([^"]*)")re"))) << svg;
  EXPECT_TRUE(std::regex_match(line[1].str(), std::regex(R"([0-9.]+,[0-9.]+ [0-9.]+,[0-9.]+)"))) << line[1];
  EXPECT_EQ(svg.find("<polyline", line.position(0) + 1), std::string::npos) << svg;
  EXPECT_NE(svg.find("<circle"), std::string::npos) << svg;
  EXPECT_NE(dom.find("latest 20 · max 40 · 3 of 60 minutes"), std::string::npos);
  EXPECT_NE(dom.find("latest 7 · max 7 · 3 of 60 minutes"), std::string::npos);  // the queue chart
  // Every read succeeded: the error line stays empty.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<div id="error"[^>]*></div>)"))) << dom;
}

}  // namespace
}  // namespace agent::http
