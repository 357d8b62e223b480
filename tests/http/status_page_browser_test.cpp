// "/status" in a real browser: headless Chromium loads the page from a served
// agent state, runs its script, and the DOM it dumps must hold the values the
// page read from "/status/data": the host's readings, the charts with their
// time and value axes, the groups named in words. Chromium is part of the
// test setup (scripts/setup.sh); without it the test fails.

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

// The DOM of `url` after its scripts ran for a few seconds of virtual time,
// with clock times in UTC.
ProcessResult dumpDom(const std::string& chromium, const std::string& url) {
  TempDir profile;
  return RunProcess({"/usr/bin/env", "TZ=UTC", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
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
  // Groups in words, their collector in small type; one the page has no
  // words for keeps its collector's name.
  EXPECT_TRUE(std::regex_search(
      dom, std::regex(R"(<tr><td class="group">CPU<small>funcs\.CpuMetrics</small></td><td class="num">10</td>)"
                      R"(<td>[^<]*5 s ago\)</td><td class="num">17</td><td class="num">42</td></tr>)")))
      << dom;
  EXPECT_NE(dom.find("<td class=\"group\">Memory<small>funcs.MemMetrics</small></td><td class=\"num\">60</td>"
                     "<td class=\"muted\">not run yet</td>"),
            std::string::npos);
  EXPECT_NE(dom.find("<td class=\"group\">Unlisted<small>funcs.Unlisted</small></td>"), std::string::npos);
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

  // The host now, each chart with its unit.
  for (const char* now : {R"(id="now-cpuBusyPercent">now 48.3 %<)", R"(id="now-memUsedPercent">now 43.5 %<)",
                          R"(id="now-load1">now 1.75<)", R"(id="now-diskUtilPercent">now 30.0 % (sdb)<)",
                          R"(id="now-netBytesPerSecond">now 1.5 MiB/s (eth0)<)"}) {
    EXPECT_NE(dom.find(now), std::string::npos) << now;
  }
  // The host's hour: the memory reading missing from the last minute.
  EXPECT_NE(dom.find("latest 62.5 % · max 62.5 % · 3 of 60 minutes"), std::string::npos);
  EXPECT_NE(dom.find("latest 41.0 % · max 41.0 % · 2 of 60 minutes"), std::string::npos);
  EXPECT_NE(dom.find("latest 2.0 MiB/s · max 3.0 MiB/s · 3 of 60 minutes"), std::string::npos);

  // The axes: value ticks in the chart's unit, scaled for byte rates; the
  // hour's quarter hours as clock times.
  auto ticks = [&dom](const std::string& chart, const std::string& axis) {
    std::smatch svg;
    EXPECT_TRUE(std::regex_search(dom, svg, std::regex("<svg id=\"chart-" + chart + "\"[^>]*>(.*?)</svg>"))) << chart;
    std::vector<std::string> out;
    const std::string body = svg[1].str();
    const std::regex tick("<text class=\"" + axis + "\"[^>]*>([^<]*)</text>");
    for (std::sregex_iterator i(body.begin(), body.end(), tick), end; i != end; ++i) out.push_back((*i)[1]);
    return out;
  };
  using Ticks = std::vector<std::string>;
  EXPECT_EQ(ticks("cpuBusyPercent", "tick-y"), (Ticks{"0 %", "25 %", "50 %", "75 %", "100 %"}));
  EXPECT_EQ(ticks("netBytesPerSecond", "tick-y"), (Ticks{"0 MiB/s", "1 MiB/s", "2 MiB/s", "3 MiB/s"}));
  EXPECT_EQ(ticks("load1", "tick-y"), (Ticks{"0.0", "0.5", "1.0", "1.5", "2.0"}));
  EXPECT_EQ(ticks("delivered", "tick-y"), (Ticks{"0", "10", "20", "30", "40"}));
  for (const char* chart : {"cpuBusyPercent", "memUsedPercent", "load1", "diskUtilPercent", "netBytesPerSecond",
                            "delivered", "failed", "spilled", "queueLen"}) {
    EXPECT_EQ(ticks(chart, "tick-x"), (Ticks{"07:15", "07:30", "07:45", "08:00"})) << chart;
  }
  EXPECT_NE(dom.find("values delivered (values/min)"), std::string::npos);
  EXPECT_NE(dom.find("from 07:04 to 08:04 local time"), std::string::npos);

  // Every read succeeded: the error line stays empty.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<div id="error"[^>]*></div>)"))) << dom;
}

}  // namespace
}  // namespace agent::http
