/*
 * Checks how cumulative disk counters become rates. A DiskHistory receives readings through Push
 * and keeps up to two samples per device; IOStatsMetrics turns their difference into rows and
 * gauges for the devices the configuration selects. UpdateDiskStats reads a host's counters and
 * feeds the history. Tests build samples with chosen timestamps or read fixture trees under a fake
 * clock, because results depend on the whole seconds between samples. The last test runs Push and
 * the reading methods in two threads, since a sampler and a collector share the history.
 */
#include "funcs/diskio.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "funcs/metric_rows.h"
#include "metrics/gauges.h"
#include "support/fake_clock.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Lies exactly on a second, so an offset shows directly which whole second a sample falls in:
// +1900 ms and +1950 ms share one, +500 ms and +1499 ms do not.
const system_clock::time_point kT0{seconds(1'800'000'000)};

// A configuration whose device lists are `whitelist` and `blacklist`.
config::GlobalConfig deviceConfig(std::vector<std::string> whitelist, std::vector<std::string> blacklist = {}) {
  config::GlobalConfig cfg;
  cfg.collector.emplace().diskstats.emplace().deviceName =
      config::BlackWhiteList{std::move(whitelist), std::move(blacklist)};
  return cfg;
}

// ReadRequests starts at 1, so tests use += on it to get a given difference.
sys::DiskStats stats(const std::string& device, system_clock::time_point ts) {
  sys::DiskStats s;
  s.Device = device;
  s.TS = ts;
  s.ReadRequests = 1;  // a device that never completed a read is not in a reading
  return s;
}

// The eight rows of one device, in the order the collector sends them.
std::vector<Row> deviceRows(const std::string& device, double readBytes, double writeBytes, double readRequests,
                            double writeRequests, double await, double rrqm, double wrqm, double util) {
  const std::string tag = "device=" + device;
  return {{"sys.host.disk.io.read.bytes", readBytes, tag},
          {"sys.host.disk.io.write.bytes", writeBytes, tag},
          {"sys.host.disk.io.read.requests", readRequests, tag},
          {"sys.host.disk.io.write.requests", writeRequests, tag},
          {"sys.host.disk.io.await", await, tag},
          {"sys.host.disk.io.rrqm.requests", rrqm, tag},
          {"sys.host.disk.io.wrqm.requests", wrqm, tag},
          {"sys.host.disk.io.util", util, tag}};
}

std::string exposition(metrics::Gauges& gauges) {
  return prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
}

// A history holding one pair of sda: `older`, then `newer` taken `apart` later.
struct OnePair {
  // `apart` has to reach the next whole second, or Push would not keep `newer` as a second sample.
  OnePair(sys::DiskStats older, sys::DiskStats newer, milliseconds apart) {
    older.Device = newer.Device = "sda";
    older.TS = kT0;
    newer.TS = kT0 + apart;
    history.Push({older});
    history.Push({newer});
  }
  DiskHistory history;
};

TEST(IOStatsMetrics, RatesOverWholeSecondsWithTheWorkedNumbers) {
  struct Case {
    std::string name;
    sys::DiskStats older, newer;
    milliseconds apart;
    std::vector<Row> rows;
  };
  sys::DiskStats zero = stats("sda", kT0);
  // 300 sectors read and 800 ms of I/O in 1.6 s: one whole second, half busy.
  sys::DiskStats read300 = zero;
  read300.ReadRequests += 3;
  read300.ReadSectors = 300;
  read300.MsecTotal = 800;
  // 10 reads of 120 ms and 10 writes of 80 ms in all, 7 and 3 merged.
  sys::DiskStats mixed = zero;
  mixed.ReadRequests += 10;
  mixed.WriteRequests = 10;
  mixed.MsecRead = 120;
  mixed.MsecWrite = 80;
  mixed.ReadMerged = 7;
  mixed.WriteMerged = 3;
  mixed.WriteSectors = 1001;
  mixed.MsecTotal = 500;
  // More I/O time than wall time (requests overlapping across queues).
  sys::DiskStats busy = zero;
  busy.MsecTotal = 1500;
  // Rates divide by whole seconds, util by exact milliseconds. Over 1600 ms, 300 sectors * 512 / 1
  // s = 153600 bytes, and 800 / 1600 = 50 %. Over 2999 ms, 2 s count: 1001 sectors / 2 = 500, then
  // * 512 = 256000, so the remainder is lost before the conversion to bytes. Await is 200 ms / 20
  // requests = 10, and the 2 s divide it as well, giving 5. Util stops at 100 even for 1500 ms of
  // I/O in 1000 ms.
  std::vector<Case> cases = {
      {"read 300 sectors", zero, read300, milliseconds(1600), deviceRows("sda", 153600, 0, 3, 0, 0, 0, 0, 50)},
      {"await over 1 s", zero, mixed, milliseconds(1000), deviceRows("sda", 0, 512512, 10, 10, 10, 7, 3, 50)},
      {"await over 2 s", zero, mixed, milliseconds(2999),
       deviceRows("sda", 0, 256000, 5, 5, 5, 3, 1, 16.7)},  // 500 / 2999 ms
      {"busier than the wall clock", zero, busy, milliseconds(1000), deviceRows("sda", 0, 0, 0, 0, 0, 0, 0, 100)},
  };
  // Read counters that went back (the device was re-created) and write
  // counters near the top of the range: the reads give nothing, neither does
  // the await of reads and writes together.
  sys::DiskStats highWrites = zero;
  highWrites.ReadRequests = 1000;
  highWrites.ReadSectors = 5000;
  highWrites.MsecRead = 4000;
  highWrites.WriteRequests = UINT64_MAX - 10;
  highWrites.MsecWrite = UINT64_MAX - 10;
  highWrites.WriteSectors = UINT64_MAX - 10;
  sys::DiskStats restarted = highWrites;
  restarted.ReadRequests = 2;
  restarted.ReadSectors = 8;
  restarted.MsecRead = 1;
  restarted.WriteRequests = UINT64_MAX;
  restarted.MsecWrite = UINT64_MAX;
  restarted.WriteSectors = UINT64_MAX;
  restarted.MsecTotal = 100;
  const std::string tag = "device=sda";
  // Values that cannot be computed are left out instead of sent as 0: the read bytes, read
  // requests and await are missing, so five rows remain. The write counters still give 10 * 512 =
  // 5120 bytes.
  cases.push_back({"counters that went backwards",
                   highWrites,
                   restarted,
                   milliseconds(1000),
                   {{"sys.host.disk.io.write.bytes", 5120, tag},
                    {"sys.host.disk.io.write.requests", 10, tag},
                    {"sys.host.disk.io.rrqm.requests", 0, tag},
                    {"sys.host.disk.io.wrqm.requests", 0, tag},
                    {"sys.host.disk.io.util", 10, tag}}});
  // Counters across the whole range in one second: the sums of the await
  // (2^64 requests, 2^65 - 2 ms) do not wrap around to nothing.
  sys::DiskStats top = zero;
  top.ReadRequests = (uint64_t{1} << 63) + 1;
  top.WriteRequests = uint64_t{1} << 63;
  top.MsecRead = top.MsecWrite = top.ReadSectors = top.MsecTotal = UINT64_MAX;
  // Await is an integer division: (2^65 - 2) / 2^64 is just under 2 and comes out as 1.
  cases.push_back(
      {"the whole range", zero, top, milliseconds(1000),
       deviceRows("sda", 18446744073709551615.0 * 512, 0, 9223372036854775808.0, 9223372036854775808.0, 1, 0, 0, 100)});
  config::Source config(deviceConfig({"^sd"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePair pair(c.older, c.newer, c.apart);
    metrics::Gauges gauges;
    CollectResult values = pair.history.IOStatsMetrics(config, gauges);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(Rows(*values), c.rows);
  }
}

// The request gauges hold the total over the 2 s (40, not 20), while the byte gauges are per
// second: 1000 * 512 / 2 = 256000. Util is 500 / 2000 = 25 %.
TEST(IOStatsMetrics, SetsTheFiveGaugesWithCountsOverThePeriod) {
  sys::DiskStats older = stats("sda", kT0);
  sys::DiskStats newer = older;
  newer.ReadRequests += 40;
  newer.WriteRequests = 20;
  newer.ReadSectors = 1000;
  newer.WriteSectors = 3000;
  newer.MsecTotal = 500;
  OnePair pair(older, newer, milliseconds(2000));
  metrics::Gauges gauges;
  ASSERT_TRUE(pair.history.IOStatsMetrics(config::Source(deviceConfig({"sda"})), gauges).has_value());
  const std::string text = exposition(gauges);
  for (const char* line : {
           "sys_host_disk_io_read_requests{device=\"sda\"} 40\n",
           "sys_host_disk_io_write_requests{device=\"sda\"} 20\n",
           "sys_host_disk_io_util{device=\"sda\"} 25\n",
           "sys_host_disk_io_read_bytes{device=\"sda\"} 256000\n",
           "sys_host_disk_io_Write_bytes{device=\"sda\"} 768000\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(IOStatsMetrics, OnlyDevicesOfTheWhiteListAndNotOfTheBlackList) {
  struct Case {
    std::string name;
    config::GlobalConfig cfg;
    std::vector<std::string> reported;  // empty: no list at all
  };
  // A device must match the white list and must not match the black list. An invalid expression
  // matches nothing on either side: `(` selects nothing and `[` excludes nothing, so nvme0n1 is
  // still reported.
  const std::vector<Case> cases = {
      {"white list matches anywhere in the name", deviceConfig({"d[ab]"}), {"sda", "sdb"}},
      {"black list wins over the white list", deviceConfig({"^sd", "nvme"}, {"sdb", "^nv"}), {"sda"}},
      {"empty white list", deviceConfig({}, {"sdb"}), {}},
      {"invalid expression matches nothing", deviceConfig({"(", "nvme"}, {"["}), {"nvme0n1"}},
      {"no diskstats section", config::GlobalConfig{}, {}},
  };
  // The devices all have two samples one second apart, so one missing from the result was left out
  // by the lists and not for want of a pair.
  DiskHistory history;
  history.Push({stats("sda", kT0), stats("sdb", kT0), stats("nvme0n1", kT0)});
  history.Push({stats("sda", kT0 + seconds(1)), stats("sdb", kT0 + seconds(1)), stats("nvme0n1", kT0 + seconds(1))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Gauges gauges;
    CollectResult values = history.IOStatsMetrics(config::Source(c.cfg), gauges);
    if (c.reported.empty()) {
      EXPECT_FALSE(values.has_value());
      continue;
    }
    ASSERT_TRUE(values.has_value());
    std::vector<std::string> reported;
    for (const Row& row : Rows(*values)) {
      if (row.metric == "sys.host.disk.io.util") reported.push_back(row.tags.substr(std::string("device=").size()));
    }
    // Sorted so the check does not depend on the order in which devices are reported.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(IOStatsMetrics, NothingBeforeAWholeSecondLies) {
  config::Source config(deviceConfig({"sda"}));
  metrics::Gauges gauges;
  DiskHistory history;
  EXPECT_FALSE(history.IOStatsMetrics(config, gauges).has_value());  // empty table
  history.Push({stats("sda", kT0 + milliseconds(500))});
  EXPECT_FALSE(history.IOStatsMetrics(config, gauges).has_value());  // one sample
  // The samples at 500 ms and 1499 ms fall in different whole seconds, so this step tests the
  // distance between them and not the rule for samples within one second.
  history.Push({stats("sda", kT0 + milliseconds(1499))});
  EXPECT_FALSE(history.IOStatsMetrics(config, gauges).has_value());  // 999 ms apart
  history.Push({stats("sda", kT0 + milliseconds(200))});
  EXPECT_FALSE(history.IOStatsMetrics(config, gauges).has_value());  // the wall clock went back
  EXPECT_EQ(exposition(gauges).find("device=\"sda\""), std::string::npos);
}

// Push compares whole seconds, not distances: 1900 ms and 1950 ms fall in the same one, so the
// third sample is dropped. Had it become the newest, the pair would lie 50 ms apart, too close for
// any rate.
TEST(DiskHistory, ASampleInTheSameWholeSecondKeepsThePair) {
  DiskHistory history;
  sys::DiskStats first = stats("sda", kT0 + milliseconds(100));
  sys::DiskStats second = stats("sda", kT0 + milliseconds(1900));
  second.ReadSectors = 50;
  sys::DiskStats sameSecond = stats("sda", kT0 + milliseconds(1950));
  sameSecond.ReadSectors = 80;
  history.Push({first});
  history.Push({second});
  history.Push({sameSecond});
  EXPECT_EQ(history.GetDiskStats(), (DiskStatsTable{{"sda", {second, first}}}));
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 50u);
  EXPECT_EQ(history.IODelta("sda", TS), 1800u);
}

// Zero also stands for "no pair". The 70 sectors of a single sample are a running total and must
// not come out as a difference.
TEST(DiskHistory, IODeltaIsZeroForAnUnknownDeviceOrASingleSample) {
  DiskHistory history;
  sys::DiskStats s = stats("sda", kT0);
  s.ReadSectors = 70;
  history.Push({s});
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 0u);
  EXPECT_EQ(history.IODelta("sdz", IOReadSectors), 0u);
}

TEST(DiskHistory, ANewDiskRebuildsTheTableAndTheKnownOnesKeepTheirHistory) {
  FakeClock clock(kT0);
  sys::KernelRelease release;
  release.Set("5.10.0-28-amd64");
  DiskHistory history;
  // A failed ASSERT_TRUE leaves just this lambda, not the test. The clock moves on after each
  // reading because another sample within the same second would be dropped.
  auto sample = [&](const std::string& tree) {
    ASSERT_TRUE(UpdateDiskStats(history, FixtureHost("proc-diskstats-new-disk/" + tree), release, clock).ok());
    clock.Advance(seconds(1));
  };
  const config::Source config(deviceConfig({"."}));
  metrics::Gauges gauges;

  sample("s0");
  sample("s0");
  sample("s1");  // sdb appears
  DiskStatsTable table = history.GetDiskStats();
  ASSERT_EQ(table.size(), 2u);
  // sda keeps its older sample when sdb appears, so 1100 - 1000 gives the 100 read requests below.
  // sdb has a single sample and adds no rows yet.
  ASSERT_TRUE(table.at("sda").previous.has_value());
  EXPECT_EQ(table.at("sda").previous->ReadRequests, 1000u);
  EXPECT_EQ(table.at("sda").newest.ReadRequests, 1100u);
  EXPECT_FALSE(table.at("sdb").previous.has_value());
  CollectResult values = history.IOStatsMetrics(config, gauges);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), deviceRows("sda", 307200, 512000, 100, 50, 1, 2, 5, 60));

  sample("s1");  // one second later sdb has its rates
  values = history.IOStatsMetrics(config, gauges);
  ASSERT_TRUE(values.has_value());
  // Reading the same tree again leaves the counters unchanged, but a difference of zero is still
  // reported: 2 disks * 8 rows.
  EXPECT_EQ(values->size(), 16u);
}

// The series of a disk follow the history: while the table keeps a vanished
// disk its series stay, and they leave with it.
TEST(IOStatsMetrics, ADiskDroppedFromTheHistoryLeavesThePage) {
  DiskHistory history;
  const config::Source config(deviceConfig({"."}));
  metrics::Gauges gauges;
  history.Push({stats("sda", kT0), stats("sdb", kT0)});
  history.Push({stats("sda", kT0 + seconds(2)), stats("sdb", kT0 + seconds(2))});
  ASSERT_TRUE(history.IOStatsMetrics(config, gauges).has_value());
  // Shows that the series was on the page, so its absence below means it was removed.
  EXPECT_NE(exposition(gauges).find("device=\"sdb\""), std::string::npos);

  history.Push({stats("sda", kT0 + seconds(4))});  // one disk fewer: sdb leaves the table
  ASSERT_TRUE(history.IOStatsMetrics(config, gauges).has_value());
  const std::string page = exposition(gauges);
  EXPECT_EQ(page.find("device=\"sdb\""), std::string::npos) << page;
  EXPECT_NE(page.find("sys_host_disk_io_util{device=\"sda\"}"), std::string::npos) << page;
}

// Push compares the number of devices, not their names. The second reading has 2 and the table
// holds 2, so sdc is added and sdb stays, making 3. The third reading's 2 differ from 3, so the
// table is rebuilt from the devices just read, and these keep their former newest sample as
// `previous`.
TEST(DiskHistory, VanishedDisksAreDroppedOnlyWhenTheCountChanges) {
  DiskHistory history;
  history.Push({stats("sda", kT0), stats("sdb", kT0)});
  history.Push({stats("sda", kT0 + seconds(1)), stats("sdc", kT0 + seconds(1))});  // sdb swapped for sdc
  DiskStatsTable table = history.GetDiskStats();
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.count("sdb"));
  EXPECT_FALSE(table.at("sdc").previous.has_value());

  history.Push({stats("sda", kT0 + seconds(2)), stats("sdc", kT0 + seconds(2))});  // 2 read, 3 held
  table = history.GetDiskStats();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.count("sdb"));
  ASSERT_TRUE(table.at("sdc").previous.has_value());
  EXPECT_EQ(table.at("sdc").previous->TS, kT0 + seconds(1));
  EXPECT_EQ(table.at("sda").previous->TS, kT0 + seconds(1));
}

TEST(UpdateDiskStats, AFailedReadingIsLoggedAndChangesNothing) {
  FakeClock clock(kT0);
  sys::KernelRelease release;
  release.Set("5.10.0");
  DiskHistory history;
  ASSERT_TRUE(UpdateDiskStats(history, FixtureHost("proc-diskstats-new-disk/s0"), release, clock).ok());
  const DiskStatsTable before = history.GetDiskStats();
  // Without this step, a reading wrongly accepted below would fall in the same second and be
  // dropped, and the comparison of the tables could not reveal it.
  clock.Advance(seconds(1));
  for (const char* tree : {"proc-diskstats-bad-number", "proc-mem-typical"}) {
    SCOPED_TRACE(tree);
    LogReader logs;
    Status status = UpdateDiskStats(history, FixtureHost(tree), release, clock);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(logs.Contains("[ERROR][func][UpdateDiskStats] collect disk stats failed: " + status.error().message))
        << logs.Text();
    EXPECT_EQ(history.GetDiskStats(), before);
  }
}

// The collector reads while the sampler writes; run under a thread sanitizer
// this shows any access outside the lock.
TEST(DiskHistory, SamplerAndCollectorRunTogether) {
  DiskHistory history;
  const config::Source config(deviceConfig({"sd"}));
  metrics::Gauges gauges;
  std::atomic<bool> done{false};
  // sdb comes with one reading in three, so the device count keeps changing between 1 and 2 and
  // the table is rebuilt repeatedly while the other thread reads it. Readings lie a second apart,
  // so none is dropped as a repeat.
  std::thread sampler([&] {
    for (int i = 0; i < 500; ++i) {
      std::vector<sys::DiskStats> reading{stats("sda", kT0 + seconds(i))};
      if (i % 3 == 0) reading.push_back(stats("sdb", kT0 + seconds(i)));
      history.Push(std::move(reading));
    }
    done = true;
  });
  while (!done) {
    CollectResult values = history.IOStatsMetrics(config, gauges);
    // There is no value before the second sample. After that a reported device gives all eight
    // rows, as no counter here goes backwards; a remainder would mean an incomplete device.
    if (values) {
      EXPECT_EQ(values->size() % 8, 0u);
    }
    (void)history.GetDiskStats();
  }
  // Joined before the history and the flag go out of scope, since the sampler refers to both.
  sampler.join();
}

}  // namespace
}  // namespace agent::funcs
