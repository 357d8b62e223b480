/*
 * Checks the values reported for the agent's own process and for a separate updater process, read
 * from a fixture tree and not from the running system. CPU shares are put into a table by hand,
 * memory comes from the fixture's process files, and the updater's pid comes from a callback, so
 * each outcome of that lookup can be played. The rows are compared as a whole, which fixes their
 * order, names, tags and values together.
 */
#include "funcs/agent_metrics.h"

#include <gtest/gtest.h>

#include "funcs/metric_rows.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"
#include "sys/process.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

// MiB of a fixture process's resident pages.
double mib(uint64_t pages) { return static_cast<double>((pages * sys::HostUnits().pageSize) >> 20); }

// The agent runs as pid 100 of the fixture (2560 resident pages), the updater,
// when there is one, as pid 120 (50000 pages).
TEST(AgentMetrics, ThreeValuesWithoutOneUpdaterFiveWithIt) {
  // Expected in each case below: a failed updater lookup must not cost the agent its own readings.
  const std::vector<Row> own = {{"sys.host.agent.alive", 1, ""},
                                {"sys.host.agent.cpu.usage", 2.5, ""},
                                {"sys.host.agent.memory.used", mib(2560), ""}};
  std::vector<Row> withUpdater = own;
  withUpdater.push_back({"sys.host.agentupdate.cpu.usage", 0.7, ""});
  // With 4 KiB pages, 50000 pages are 195.3 MiB; the integer shift in mib drops the fraction, so
  // 195 is expected.
  withUpdater.push_back({"sys.host.agentupdate.memory.used", mib(50000), ""});
  struct Case {
    const char* what;
    Result<std::string> updater;
    std::vector<Row> want;
    std::string log;
  } cases[] = {
      {"no updater", Error{"process not exist"}, own,
       "[ERROR][funcs][AgentMetrics] get agent update pid failed: process not exist"},
      {"two updaters", Error{"multiple process"}, own,
       "[ERROR][funcs][AgentMetrics] get agent update pid failed: multiple process"},
      {"lookup output that is no pid", std::string("12x"), own,
       "[ERROR][funcs][AgentMetrics] get agent update pid failed: strconv.ParseUint"},
      {"one updater", std::string("120"), withUpdater, ""},
  };
  const sys::HostPaths paths = FixtureHost("proc-processes");
  ProcessCpuTable cpu;
  cpu.addProcessStat(100, 2.5);
  // The updater's share is in the table in every case, so the lookup result alone decides whether
  // its rows appear.
  cpu.addProcessStat(120, 0.7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogReader logs;
    CollectResult values = AgentMetrics(paths, cpu, 100, [&] { return c.updater; });
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(Rows(*values), c.want);
    // An empty text means that the log is not looked at, not that it has to be silent.
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
  }
}

// A lookup that succeeds with a pid that has no files differs from a failed one: the updater's
// rows stay, at zero.
TEST(AgentMetrics, MissingReadingsCountAsZero) {
  // No CPU sampled yet, and no process files for either pid.
  const ProcessCpuTable cpu;
  LogReader logs;
  CollectResult values =
      AgentMetrics(FixtureHost("proc-processes"), cpu, 998, [] { return Result<std::string>(std::string("999")); });
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.agent.alive", 1, ""},
                                             {"sys.host.agent.cpu.usage", 0, ""},
                                             {"sys.host.agent.memory.used", 0, ""},
                                             {"sys.host.agentupdate.cpu.usage", 0, ""},
                                             {"sys.host.agentupdate.memory.used", 0, ""}}));
  EXPECT_TRUE(
      logs.Contains("[ERROR][funcs][AgentMetrics] get agent cpu by pid failed: "
                    "[getProcessStat] GProcessCPUMap no this pid"));
  EXPECT_TRUE(
      logs.Contains("[ERROR][funcs][AgentMetrics] get agent update cpu by pid failed: "
                    "[getProcessStat] GProcessCPUMap no this pid"));
}

TEST(GetMemUsage, ResidentMiBOrTheReadError) {
  // The fixture counts pages, so the expected figure follows the page size of the host running the
  // test.
  EXPECT_EQ(GetMemUsage(FixtureHost("proc-processes"), 120).value(), static_cast<uint64_t>(mib(50000)));
  EXPECT_FALSE(GetMemUsage(FixtureHost("proc-processes"), 999).ok());
}

}  // namespace
}  // namespace agent::funcs
