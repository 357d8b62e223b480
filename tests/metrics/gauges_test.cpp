/*
 * Checks the Prometheus text page that a Gauges object produces, by setting gauges and searching
 * the serialized registry for exact pieces of text. A table ties each labelled family's accessor
 * to its expected name, help text and labels, and one test walks through it. The other tests cover
 * when gauges first appear, that two instances share no values, and how RetainOnly drops series
 * that are no longer live.
 */
#include "metrics/gauges.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <functional>
#include <string>

namespace agent::metrics {
namespace {

// Collects and serializes the registry anew on each call. The string is a snapshot, so a test has
// to call this again to see a value set later.
std::string exposition(Gauges& gauges) { return prometheus::TextSerializer().Serialize(gauges.Registry().Collect()); }

// One expected row of the page. The accessor is kept as a pointer to member function, so a single
// loop can call it on whichever Gauges object the test has made.
struct FamilyCase {
  Gauges::Family& (Gauges::*family)();
  const char* name;
  // May be empty, in which case no HELP line is expected.
  const char* help;
  // A map sorted by label name, so the order written here does not matter: process and pid given
  // in that order show as pid, then process.
  prometheus::Labels labels;  // the labels its setters use
  const char* series;         // how the series shows with those labels
};

// Built on the first call and shared afterwards. The strings are compared exactly, letter case
// included, so a renamed metric, help text or label needs its row changed too. A new labelled
// family is covered only once it has a row here.
const std::vector<FamilyCase>& familyCases() {
  static const std::vector<FamilyCase> cases = {
      {&Gauges::ProCpuUsage, "sys_host_cpu_usage", "node cpu usage", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProCpuIowait, "sys_host_cpu_iowait", "node cpu iowait", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProCpuIrq, "sys_host_cpu_irq", "node cpu irq", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProCpuSoftIrq, "sys_host_cpu_softirq", "node cpu softirq", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProcCpuIdle, "sys_host_cpu_idle", "node cpu idle", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProcCpuUser, "sys_host_cpu_user", "node cpu user", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProcCpuNice, "sys_host_cpu_nice", "node cpu nice", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProcCpuSystem, "sys_host_cpu_system", "node cpu system", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProcCpuSteal, "sys_host_cpu_steal", "node cpu steal", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProcCpuGuest, "sys_host_cpu_guest", "node cpu guest", {{"cpu", "cpu0"}}, "{cpu=\"cpu0\"}"},
      {&Gauges::ProIoReadRequests,
       "sys_host_disk_io_read_requests",
       "node disk read iops",
       {{"device", "sda"}},
       "{device=\"sda\"}"},
      {&Gauges::ProIoWriteRequests,
       "sys_host_disk_io_write_requests",
       "node disk write iops",
       {{"device", "sda"}},
       "{device=\"sda\"}"},
      {&Gauges::ProIoUtil, "sys_host_disk_io_util", "node disk io util", {{"device", "sda"}}, "{device=\"sda\"}"},
      {&Gauges::ProDfFree,
       "sys_host_disk_df_free",
       "node disk df free",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProDfUsed,
       "sys_host_disk_df_used",
       "node disk df used",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProDfFreePercent,
       "sys_host_disk_df_free_percent",
       "node disk df free percent",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProDfUsedPercent,
       "sys_host_disk_df_used_percent",
       "node disk df used percent",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProInodesFree,
       "sys_host_disk_inodes_free",
       "node disk inodes free",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProInodesUsed,
       "sys_host_disk_inodes_used",
       "node disk inodes used",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProInodesFreePercent,
       "sys_host_disk_inodes_free_percent",
       "node disk inodes free percent",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProInodesUsedPercent,
       "sys_host_disk_inodes_used_percent",
       "node disk inodes used percent",
       {{"device", "sda1"}, {"mount", "/"}},
       "{device=\"sda1\",mount=\"/\"}"},
      {&Gauges::ProIoReadBytes,
       "sys_host_disk_io_read_bytes",
       "node disk io read bytes",
       {{"device", "sda"}},
       "{device=\"sda\"}"},
      {&Gauges::ProIoWriteBytes,
       "sys_host_disk_io_Write_bytes",
       "node disk io write bytes",
       {{"device", "sda"}},
       "{device=\"sda\"}"},
      {&Gauges::ProNetInBytes, "sys_host_net_in_bytes", "node net in bytes", {{"iface", "eth0"}}, "{iface=\"eth0\"}"},
      {&Gauges::ProNetOutBytes,
       "sys_host_net_out_bytes",
       "node net out bytes",
       {{"iface", "eth0"}},
       "{iface=\"eth0\"}"},
      {&Gauges::ProNetInPercent,
       "sys_host_net_in_percent",
       "node net in percent",
       {{"iface", "eth0"}},
       "{iface=\"eth0\"}"},
      {&Gauges::ProNetOutPercent,
       "sys_host_net_out_percent",
       "node net out percent",
       {{"iface", "eth0"}},
       "{iface=\"eth0\"}"},
      {&Gauges::ProProcessAlive,
       "sys_host_process_alive",
       "",
       {{"process", "nginx"}, {"pid", "42"}},
       "{pid=\"42\",process=\"nginx\"}"},
      {&Gauges::TransferConnCreateNums,
       "transfer_connections_create",
       "connections create nums",
       {{"connections", "TransferCreate"}},
       "{connections=\"TransferCreate\"}"},
      {&Gauges::HbsConnCreateNums,
       "heartbeat_connections_create",
       "connections create nums",
       {{"connections", "HbsCreate"}},
       "{connections=\"HbsCreate\"}"},
  };
  return cases;
}

// A family shows nothing until a collector sets a first label combination.
TEST(Gauges, FamilyWithoutSeriesIsNotShown) {
  Gauges gauges;
  // Looks for the bare name, so a HELP or TYPE line without any series would fail the test as
  // well.
  EXPECT_EQ(exposition(gauges).find("sys_host_disk_inodes_used_percent"), std::string::npos);
}

TEST(Gauges, FamiliesShowTheirNameHelpAndLabelsOnceSet) {
  Gauges gauges;
  // One Gauges object serves the whole loop, so the page grows with each row and the searches must
  // pick out their own family among the earlier ones.
  for (const auto& c : familyCases()) {
    // Adds the metric name to a failure, which would otherwise point at the same line for each
    // row.
    SCOPED_TRACE(c.name);
    (gauges.*c.family)().Add(c.labels).Set(12.5);
    std::string text = exposition(gauges);
    if (*c.help != '\0') {
      // The space after the name keeps a longer name with the same beginning from matching, such
      // as sys_host_disk_df_free_percent for sys_host_disk_df_free.
      EXPECT_NE(text.find(std::string("# HELP ") + c.name + " " + c.help + "\n"), std::string::npos) << text;
    } else {
      // The library leaves out the HELP line of an empty help text.
      EXPECT_EQ(text.find(std::string("# HELP ") + c.name), std::string::npos);
    }
    EXPECT_NE(text.find(std::string("# TYPE ") + c.name + " gauge\n"), std::string::npos);
    // The brace right after the name and the line break after the value pin down the whole sample
    // line. 12.5 is exact in binary, so it prints without rounding digits.
    EXPECT_NE(text.find(std::string(c.name) + c.series + " 12.5\n"), std::string::npos);
  }
}

// The label-less load gauges are there from construction on, at 0; the memory
// gauges only once registered, and registering them again keeps one family each.
TEST(Gauges, PlainGaugesAppearAtConstructionMemoryGaugesOnRegistration) {
  Gauges gauges;
  std::string text = exposition(gauges);
  for (const char* line :
       {"# HELP sys_host_loadavg1min node load avg 1 min\n", "# HELP sys_host_loadavg5min node load avg 5 min\n",
        "# HELP sys_host_loadavg15min node load avg 15 min\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Searching for the start of the name also rules out longer names that begin with it.
  EXPECT_EQ(text.find("sys_host_memory_used"), std::string::npos);
  gauges.ProLoadAvg5Min().Set(1.25);
  // The leading line break ties the match to the start of a sample line; with no labels, the value
  // follows the name directly.
  EXPECT_NE(exposition(gauges).find("\nsys_host_loadavg5min 1.25\n"), std::string::npos);

  // Both calls must give the same object, so the second one hands back what the first registered.
  EXPECT_EQ(&gauges.RegisterMemGauges(), &gauges.RegisterMemGauges());
  text = exposition(gauges);
  size_t first = text.find("# HELP sys_host_memory_used ");
  // Has to stop the test on failure: npos + 1 wraps to 0, and the next search would then start
  // from the beginning of the page.
  ASSERT_NE(first, std::string::npos);
  // Starting one character past the first match, this finds a second HELP line if the family was
  // registered twice.
  EXPECT_EQ(text.find("# HELP sys_host_memory_used ", first + 1), std::string::npos);
}

// Two agents in one process (tests) keep apart.
TEST(Gauges, EachInstanceHasItsOwnRegistry) {
  Gauges a, b;
  a.ProLoadAvg1Min().Set(3);
  EXPECT_NE(exposition(a).find("\nsys_host_loadavg1min 3\n"), std::string::npos);
  // With a shared registry, b would show the 3 set through a, or the family twice; it must still
  // show its initial 0.
  EXPECT_NE(exposition(b).find("\nsys_host_loadavg1min 0\n"), std::string::npos);
}

// Each family given keeps exactly the live label sets it has; a live set it
// never had is not created, and families not given are left alone.
TEST(Gauges, RetainOnlyKeepsTheLiveSeriesOfTheFamiliesGiven) {
  Gauges gauges;
  // Three devices in three families make nine series, with a different value for each family so
  // that a mix-up between them would show.
  for (const char* dev : {"sda", "sdb", "sdc"}) {
    gauges.ProIoUtil().Add({{"device", dev}}).Set(1);
    gauges.ProIoReadBytes().Add({{"device", dev}}).Set(2);
    gauges.ProIoWriteBytes().Add({{"device", dev}}).Set(3);
  }
  // Only two of the three families are passed. Of the live sets, sdb exists in both, while sdz was
  // never added and must not come into being through this call.
  Gauges::RetainOnly({&gauges.ProIoUtil(), &gauges.ProIoReadBytes()}, {{{"device", "sdb"}}, {{"device", "sdz"}}});
  const std::string page = exposition(gauges);
  EXPECT_NE(page.find("sys_host_disk_io_util{device=\"sdb\"} 1"), std::string::npos) << page;
  EXPECT_NE(page.find("sys_host_disk_io_read_bytes{device=\"sdb\"} 2"), std::string::npos) << page;
  // The last entry has no metric name, so it rules out sdz in any family on the page.
  for (const char* gone : {"sys_host_disk_io_util{device=\"sda\"}", "sys_host_disk_io_util{device=\"sdc\"}",
                           "sys_host_disk_io_read_bytes{device=\"sda\"}", "device=\"sdz\""}) {
    EXPECT_EQ(page.find(gone), std::string::npos) << gone;
  }
  // sda is not among the live sets, yet it stays here because the write family was not passed.
  EXPECT_NE(page.find("sys_host_disk_io_Write_bytes{device=\"sda\"} 3"), std::string::npos) << page;

  // An empty live list removes all the series of the family, here the remaining sdb.
  Gauges::RetainOnly({&gauges.ProIoUtil()}, {});
  // The open brace limits the search to labelled sample lines of this family.
  EXPECT_EQ(exposition(gauges).find("sys_host_disk_io_util{"), std::string::npos);
}

}  // namespace
}  // namespace agent::metrics
