/*
 * Follows interface counters from a reading to the values sent and the gauges shown. Readings come
 * from fixture trees or from hand-made records and enter a NetHistory through Push, which keeps a
 * newest and a previous record for each interface; deltas, rates and metric rows are computed from
 * that pair. Time comes from a fake clock or explicit time stamps, so expected rates can be worked
 * out by hand. Further tests take the rate arithmetic to the limits of 64 bits, collect while
 * another thread samples, and sample through UpdateIfStats with a changing configuration.
 */
#include "funcs/net.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "funcs/metric_rows.h"
#include "metrics/gauges.h"
#include "support/fake_clock.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives the page as text, which is how the tests find out whether a series exists at all.
std::string exposition(metrics::Gauges& gauges) {
  return prometheus::TextSerializer().Serialize(gauges.Registry().Collect());
}

// The empty prefix list excludes no interface by name, and the clock supplies the time stamp of
// the records. A failed reading is reported as a test failure and then yields an empty list, so
// the error result is never opened as a value.
std::vector<sys::NetIf> reading(const std::string& tree, FakeClock& clock) {
  Result<std::vector<sys::NetIf>> ifs = sys::NetIfs(FixtureHost(tree), {}, clock);
  EXPECT_TRUE(ifs.ok()) << ifs.error().message;
  return ifs.ok() ? ifs.value() : std::vector<sys::NetIf>{};
}

// The fixture host read twice, 60 seconds apart.
void fillFromFixture(NetHistory& history) {
  // Both readings share this clock, which is what puts their time stamps 60 seconds apart.
  FakeClock clock;
  history.Push(reading("net-dev/s0", clock));
  clock.Advance(seconds(60));
  history.Push(reading("net-dev/s1", clock));
}

// InPackages is 1 in every record, so two records show no change in received packets unless a test
// overwrites the field.
sys::NetIf record(const std::string& name, int64_t inBytes, std::chrono::system_clock::time_point ts) {
  sys::NetIf nif;
  nif.Iface = name;
  nif.InBytes = inBytes;
  nif.InPackages = 1;
  nif.TS = ts;
  return nif;
}

std::vector<Row> rowsOf(const std::vector<Row>& rows, const std::string& iface) {
  std::vector<Row> picked;
  for (const Row& row : rows) {
    // The whole tag is compared, so asking for "eth1" wouldn't pick up an "eth10". The order of
    // the rows is kept for comparison with a table.
    if (row.tags == "iface=" + iface) picked.push_back(row);
  }
  return picked;
}

double gaugeValue(metrics::Gauges::Family& family, const std::string& iface) {
  // Add with the labels of an existing series returns that series, so this reads what the last run
  // set. Whether a series is there is checked on the page text instead.
  return family.Add({{"iface", iface}}).Value();
}

TEST(NetAccessors, EachIsTheDifferenceOfItsOwnField) {
  struct Case {
    const char* name;
    NetAccessor accessor;
    // A pointer to member ties each accessor to the one field it should read, so a single loop can
    // set and check them all.
    int64_t sys::NetIf::*field;
  };
  const std::vector<Case> cases = {
      {"NetInBytes", NetInBytes, &sys::NetIf::InBytes},
      {"NetOutBytes", NetOutBytes, &sys::NetIf::OutBytes},
      {"NetInPackages", NetInPackages, &sys::NetIf::InPackages},
      {"NetOutPackages", NetOutPackages, &sys::NetIf::OutPackages},
      {"NetInDropped", NetInDropped, &sys::NetIf::InDropped},
      {"NetOutDropped", NetOutDropped, &sys::NetIf::OutDropped},
      {"NetInErrors", NetInErrors, &sys::NetIf::InErrors},
      {"NetOutErrors", NetOutErrors, &sys::NetIf::OutErrors},
  };
  sys::NetIf newest;
  sys::NetIf previous;
  // Every field moves by a different amount, so an accessor that reads the
  // wrong field shows.
  for (size_t i = 0; i < cases.size(); ++i) {
    // The first field moves by 100, the second by 200 and so on up to 800 for the eighth.
    newest.*cases[i].field = 1000 + 100 * static_cast<int64_t>(i + 1);
    previous.*cases[i].field = 1000;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].accessor(newest, previous), 100 * static_cast<int64_t>(i + 1)) << cases[i].name;
    // A counter that restarted reads negative.
    EXPECT_EQ(cases[i].accessor(previous, newest), -100 * static_cast<int64_t>(i + 1)) << cases[i].name;
  }
}

TEST(NetAccessors, NetTSIsWholeSecondsTruncated) {
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  struct Case {
    milliseconds apart;
    int64_t want;
  };
  // Truncation goes toward zero: -1500 ms gives -1, where rounding down would give -2.
  const std::vector<Case> cases = {
      {milliseconds(60000), 60}, {milliseconds(90900), 90}, {milliseconds(999), 0}, {milliseconds(-1500), -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(NetTS(record("eth0", 0, t0 + c.apart), record("eth0", 0, t0)), c.want) << c.apart.count();
  }
}

TEST(NetHistory, PairsShiftPerInterfaceAndAreKeptWhenTheInterfaceIsGone) {
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  NetHistory history;
  // A name the history has never seen gives 0 and no error, so a zero delta alone doesn't tell an
  // unknown interface from an idle one.
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 0);

  history.Push({record("eth0", 100, t0)});
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 0);  // no previous record yet

  // The record of 100 moves to previous and 250 becomes the newest, hence 150. eth1 has only one
  // record and so no difference yet.
  history.Push({record("eth0", 250, t0 + seconds(60)), record("eth1", 10, t0 + seconds(60))});
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 150);
  EXPECT_EQ(history.NetDelta("eth0", NetTS), 60);
  EXPECT_EQ(history.NetDelta("eth1", NetInBytes), 0);  // first seen

  // eth0 is missing from this reading, so its pair does not shift; only eth1 moves on, from 10 to
  // 40.
  history.Push({record("eth1", 40, t0 + seconds(120))});
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 150);  // not read: keeps its pair
  EXPECT_EQ(history.NetDelta("eth1", NetInBytes), 30);
  EXPECT_EQ(history.NetDelta("nosuch0", NetInBytes), 0);
}

// An interface that is gone keeps being sent from its last pair, but its
// gauge series leave the page with the first run after the reading that no
// longer listed it; one that comes back gets them again.
TEST(NetMetrics, AGoneInterfaceLeavesThePageButKeepsItsValues) {
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  metrics::Gauges gauges;
  NetHistory history;
  history.Push({record("eth0", 100, t0), record("veth7", 100, t0)});
  // The second reading completes a pair for both interfaces, which a run needs before it sends
  // anything for them.
  history.Push({record("eth0", 200, t0 + seconds(10)), record("veth7", 200, t0 + seconds(10))});
  ASSERT_TRUE(history.NetMetrics(gauges).has_value());
  EXPECT_NE(exposition(gauges).find("iface=\"veth7\""), std::string::npos);

  history.Push({record("eth0", 300, t0 + seconds(20))});
  CollectResult values = history.NetMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  // The values still come from the kept pair of 100 and 200, although the series is removed from
  // the page in the same run.
  EXPECT_FALSE(rowsOf(Rows(*values), "veth7").empty());
  const std::string page = exposition(gauges);
  EXPECT_EQ(page.find("iface=\"veth7\""), std::string::npos) << page;
  // Makes sure that only the series of the missing interface was dropped and not the whole family.
  EXPECT_NE(page.find("sys_host_net_in_bytes{iface=\"eth0\"}"), std::string::npos) << page;

  // The kept newest record becomes the previous one, so the returning interface has a pair at
  // once: 100 bytes over the 20 seconds from t0 + 10 s to t0 + 30 s.
  history.Push({record("eth0", 400, t0 + seconds(30)), record("veth7", 300, t0 + seconds(30))});
  ASSERT_TRUE(history.NetMetrics(gauges).has_value());
  EXPECT_NE(exposition(gauges).find("sys_host_net_in_bytes{iface=\"veth7\"}"), std::string::npos);
}

TEST(NetMetrics, NoListAndNoGaugeBeforeAnInterfaceHasTwoSamples) {
  metrics::Gauges gauges;
  NetHistory history;
  EXPECT_FALSE(history.NetMetrics(gauges).has_value());
  FakeClock clock;
  history.Push(reading("net-dev/s0", clock));
  // One sample gives no rates, and the result is then no list at all rather than an empty list.
  EXPECT_FALSE(history.NetMetrics(gauges).has_value());
  // Searching for the opening brace with the label finds series only, so a help line for a family
  // without series wouldn't fail the test.
  EXPECT_EQ(exposition(gauges).find("{iface="), std::string::npos);
}

// 6000000 bytes in over 60 s on a 1000 Mbit/s link: 100000 bytes/s and
// 100 × 48000000 / 1000000000 / 60 = 0.08 %, sent as 0.1; 5 of 1000 packets
// dropped in is 0 %, 15 of 1000 out is 1 %.
TEST(NetMetrics, TwelveValuesOfALinkOverSixtySeconds) {
  metrics::Gauges gauges;
  NetHistory history;
  fillFromFixture(history);
  CollectResult values = history.NetMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  const std::string tag = "iface=eth0";
  // Bytes, packets and errors are per second, for example 1000 packets / 60 = 16.7, while drops
  // are counts over the whole period and stay 5 and 15. The drop percentages are whole numbers
  // with the fraction cut off: 0.5 becomes 0 and 1.5 becomes 1.
  EXPECT_EQ(rowsOf(Rows(*values), "eth0"), (std::vector<Row>{
                                               {"sys.host.net.in.bytes", 100000, tag},
                                               {"sys.host.net.out.bytes", 10000, tag},
                                               {"sys.host.net.in.packets", 16.7, tag},
                                               {"sys.host.net.out.packets", 16.7, tag},
                                               {"sys.host.net.in.errors", 0.1, tag},
                                               {"sys.host.net.out.errors", 0, tag},
                                               {"sys.host.net.in.dropped", 5, tag},
                                               {"sys.host.net.out.dropped", 15, tag},
                                               {"sys.host.net.in.percent", 0.1, tag},
                                               {"sys.host.net.out.percent", 0, tag},
                                               {"sys.host.net.in.dropped.percent", 0, tag},
                                               {"sys.host.net.out.dropped.percent", 1, tag},
                                           }));
  EXPECT_DOUBLE_EQ(gaugeValue(gauges.ProNetInBytes(), "eth0"), 100000);
  EXPECT_DOUBLE_EQ(gaugeValue(gauges.ProNetOutBytes(), "eth0"), 10000);
  EXPECT_NEAR(gaugeValue(gauges.ProNetInPercent(), "eth0"), 0.08, 1e-12);  // the gauge is not rounded
  // 10000 bytes/s are 80000 bit/s, which is 0.008 % of 1000 Mbit/s; the value sent is rounded to
  // 0, but the gauge keeps the fraction.
  EXPECT_NEAR(gaugeValue(gauges.ProNetOutPercent(), "eth0"), 0.008, 1e-12);
}

TEST(NetMetrics, EveryInterfaceWithTwoSamplesAndTenValuesForAVentName) {
  metrics::Gauges gauges;
  NetHistory history;
  fillFromFixture(history);
  CollectResult values = history.NetMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  std::map<std::string, std::set<std::string>> metricsOf;
  // A set counts distinct names per interface, so a metric sent twice wouldn't show here; the
  // check of the total of 82 rows below catches that.
  for (const Row& row : Rows(*values)) metricsOf[row.tags].insert(row.metric);

  // sit0 never carried a packet; eth2 appeared in the second sample only.
  EXPECT_EQ(metricsOf.size(), 7u);
  for (const char* iface : {"lo", "eth0", "eth1", "bond0", "docker0", "tunl0"}) {
    EXPECT_EQ(metricsOf[std::string("iface=") + iface].size(), 12u) << iface;
  }
  // vent0 is sent without its two utilisation percentages, which leaves ten of the twelve values.
  const std::set<std::string>& vent = metricsOf["iface=vent0"];
  EXPECT_EQ(vent.size(), 10u);
  EXPECT_EQ(vent.count("sys.host.net.in.percent"), 0u);
  EXPECT_EQ(vent.count("sys.host.net.out.percent"), 0u);
  EXPECT_EQ(values->size(), 6 * 12 + 10u);

  // The utilisation gauges are set for it all the same: 7500000 bytes in and
  // 1500000 out over 60 s on 100 Mbit/s.
  EXPECT_DOUBLE_EQ(gaugeValue(gauges.ProNetInPercent(), "vent0"), 1.0);
  // 1500000 bytes are 12000000 bits, or 200000 bit/s over 60 s, which is 0.2 % of 100 Mbit/s.
  EXPECT_DOUBLE_EQ(gaugeValue(gauges.ProNetOutPercent(), "vent0"), 0.2);
  EXPECT_DOUBLE_EQ(gaugeValue(gauges.ProNetInBytes(), "vent0"), 125000);
}

TEST(NetMetrics, UtilisationFollowsTheSpeedFile) {
  metrics::Gauges gauges;
  NetHistory history;
  fillFromFixture(history);
  const std::vector<Row> rows = Rows(*history.NetMetrics(gauges));
  struct Case {
    const char* iface;
    // Describes the fixture's speed file for the failure message only; the collector reads the
    // file itself.
    const char* speedFile;
    double in, out;
  };
  // A missing, zero or unreadable speed gives 0 rather than a division by zero. Quotes and blanks
  // around a number are accepted: 15000000 bytes over 60 s are 2000000 bit/s, 0.1 % of 2000
  // Mbit/s. A speed of -1 is used as it stands, which is why eth1 comes out negative.
  const std::vector<Case> cases = {
      {"lo", "missing", 0, 0}, {"bond0", "\" 2000 \"", 0.1, 0},  // 15000000 bytes in
      {"docker0", "0", 0, 0},  {"tunl0", "unknown", 0, 0},
      {"eth1", "-1", -8, 0},  // 600000 bytes in: 100 × 4800000 / -1000000 / 60
  };
  for (const Case& c : cases) {
    const std::string tag = std::string("iface=") + c.iface;
    std::vector<Row> percent;
    for (const Row& row : rowsOf(rows, c.iface)) {
      if (row.metric == "sys.host.net.in.percent" || row.metric == "sys.host.net.out.percent") percent.push_back(row);
    }
    EXPECT_EQ(percent,
              (std::vector<Row>{{"sys.host.net.in.percent", c.in, tag}, {"sys.host.net.out.percent", c.out, tag}}))
        << c.iface << " speed " << c.speedFile;
  }
}

// eth0's receive packets went back by one while its drop counter jumped by
// 2^61, whose product with 100 is the one quotient a signed division traps on;
// eth1 was re-created, its traffic counters smaller than before.
TEST(NetMetrics, CountersThatWentBackwardsLeaveTheirValuesOut) {
  metrics::Gauges gauges;
  NetHistory history;
  FakeClock clock;
  history.Push(reading("net-dev-reset/s0", clock));
  clock.Advance(seconds(60));
  history.Push(reading("net-dev-reset/s1", clock));
  CollectResult values = history.NetMetrics(gauges);
  ASSERT_TRUE(values.has_value());
  const std::string tag = "iface=eth0";
  // A counter that fell yields no row instead of a negative rate, and a percentage built on it
  // goes too. So eth0 lacks in.packets and in.dropped.percent and keeps ten rows. eth1 lost its
  // byte and packet rows and the four percentages that depend on them, which leaves four.
  EXPECT_EQ(Rows(*values), (std::vector<Row>{
                               {"sys.host.net.in.bytes", 100000, tag},
                               {"sys.host.net.out.bytes", 10000, tag},
                               {"sys.host.net.out.packets", 16.7, tag},
                               {"sys.host.net.in.errors", 0, tag},
                               {"sys.host.net.out.errors", 0, tag},
                               {"sys.host.net.in.dropped", 2305843009213693952.0, tag},
                               {"sys.host.net.out.dropped", 10, tag},
                               {"sys.host.net.in.percent", 0, tag},
                               {"sys.host.net.out.percent", 0, tag},
                               {"sys.host.net.out.dropped.percent", 1, tag},
                               // Its error and drop counters were 0 before and after.
                               {"sys.host.net.in.errors", 0, "iface=eth1"},
                               {"sys.host.net.out.errors", 0, "iface=eth1"},
                               {"sys.host.net.in.dropped", 0, "iface=eth1"},
                               {"sys.host.net.out.dropped", 0, "iface=eth1"},
                           }));
  // The re-created interface's gauges keep what they had: none yet.
  EXPECT_EQ(exposition(gauges).find("iface=\"eth1\""), std::string::npos);
  EXPECT_DOUBLE_EQ(gaugeValue(gauges.ProNetInBytes(), "eth0"), 100000);

  // The next pair, both after the reset, has rates again.
  clock.Advance(seconds(60));
  // The same tree is pushed again, so both records of the pair hold equal counters. A difference
  // of zero is a valid reading, and all twelve rows return.
  history.Push(reading("net-dev-reset/s1", clock));
  EXPECT_EQ(rowsOf(Rows(*history.NetMetrics(gauges)), "eth1").size(), 12u);
}

TEST(NetRatesOf, AnyPairOfReadingsGivesFiniteValuesOrNone) {
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Builds two records 10 seconds apart with equal byte counters, so only the packet and drop
  // figures given here vary.
  auto pair = [&](int64_t inPackets0, int64_t inPackets1, int64_t inDropped0, int64_t inDropped1) {
    sys::NetIf previous = record("eth0", 0, t0);
    sys::NetIf newest = record("eth0", 0, t0 + seconds(10));
    previous.InPackages = inPackets0;
    newest.InPackages = inPackets1;
    previous.InDropped = inDropped0;
    newest.InDropped = inDropped1;
    return NetRatesOf(newest, previous);
  };
  struct Case {
    const char* name;
    NetRates rates;
    // An empty optional means that no value may be produced, which is different from an expected
    // 0.
    std::optional<double> packets, dropped, droppedPercent;
  };
  // In the ordinary case 1000 packets over 10 s are 100 per second, and 20 drops are 100 × 20 /
  // 1000 = 2 %. Drops without any packet give 0 % instead of a division by zero. From the smallest
  // to the largest int64_t the difference is 2^64 - 1, which no signed 64-bit number holds, and
  // the last case needs 100 × (2^63 - 1), which exceeds 64 bits altogether.
  const std::vector<Case> cases = {
      {"ordinary", pair(1000, 2000, 5, 25), 100, 20, 2},
      {"no packets", pair(7, 7, 0, 3), 0, 3, 0},
      {"packets back by one", pair(1, 0, 0, int64_t{1} << 61), std::nullopt, 2305843009213693952.0, std::nullopt},
      {"drops back", pair(0, 10, 9, 1), 1, std::nullopt, std::nullopt},
      {"whole range", pair(kMin, kMax, kMin, kMax), 18446744073709551615.0 / 10, 18446744073709551615.0, 100},
      {"dropped far above packets", pair(0, 1, 0, kMax), 0.1, 9223372036854775807.0, 922337203685477580700.0},
  };
  for (const Case& c : cases) {
    // Two optionals are compared, so an absent value matches only an absent one and never a 0.
    EXPECT_EQ(c.rates.inPackets, c.packets) << c.name;
    EXPECT_EQ(c.rates.inDropped, c.dropped) << c.name;
    EXPECT_EQ(c.rates.inDroppedPercent, c.droppedPercent) << c.name;
  }
}

TEST(NetRatesOf, RecordsLessThanASecondApartOrBackInTimeHaveNoPerSecondValues) {
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  // Elapsed time is cut to whole seconds, so 999 ms counts as 0 and would be a zero divisor; the
  // last case runs backwards and gives -60.
  for (milliseconds apart : {milliseconds(0), milliseconds(999), milliseconds(-60000)}) {
    sys::NetIf previous = record("eth0", 100, t0);
    sys::NetIf newest = record("eth0", 700, t0 + apart);
    newest.InPackages = 11;
    newest.InDropped = 1;
    const NetRates rates = NetRatesOf(newest, previous);
    EXPECT_FALSE(rates.inBytes || rates.inPackets || rates.inErrors || rates.inPercent) << apart.count();
    EXPECT_EQ(rates.inDropped, 1) << apart.count();  // counts over the period need no duration
    // Received packets went from the 1 set by record to 11, so one drop among ten packets is 10 %.
    // No time enters into it.
    EXPECT_EQ(rates.inDroppedPercent, 10) << apart.count();
  }
}

// A collection that runs while samples arrive takes every value of an
// interface from one pair: each sample here adds 6000 bytes and 60 packets
// per 60 seconds, so any mix of pairs would show another rate.
TEST(NetMetrics, CollectingWhileSamplingSeesWholePairs) {
  metrics::Gauges gauges;
  NetHistory history;
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  // Bytes, packets and time all grow in step with k, so every pair of neighbouring samples gives
  // the same rates.
  auto sample = [&](int64_t k) {
    sys::NetIf nif = record("eth0", 6000 * k, t0 + seconds(60 * k));
    nif.InPackages = 60 * k;
    return std::vector<sys::NetIf>{nif};
  };
  history.Push(sample(0));
  // Two samples are in place before the thread starts, so even the earliest collection finds a
  // pair and returns its twelve rows.
  history.Push(sample(1));
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    for (int64_t k = 2; k < 400; ++k) history.Push(sample(k));
    stop = true;
  });
  int runs = 0;
  // The second condition forces at least one collection even if the sampler is done before the
  // loop begins.
  while (!stop || runs == 0) {
    CollectResult values = history.NetMetrics(gauges);
    const std::vector<Row> rows = values ? Rows(*values) : std::vector<Row>{};
    // An EXPECT, not an ASSERT: an early return would destroy a thread that hasn't been joined,
    // and that ends the whole program. The size test below guards the indexing instead.
    EXPECT_EQ(rows.size(), 12u);
    if (rows.size() == 12u) {
      // 6000 bytes over 60 s are 100 per second, and 60 packets over the same time are 1.
      EXPECT_EQ(rows[0].value, 100);  // in.bytes
      EXPECT_EQ(rows[2].value, 1);    // in.packets
    }
    ++runs;
  }
  sampler.join();
}

TEST(UpdateIfStats, SamplesTheInterfacesOfTheCurrentPrefixes) {
  FakeClock clock;
  config::GlobalConfig cfg;
  cfg.collector.emplace().ifaceprefix = {"eth", "bond"};
  config::Source config(cfg);
  NetHistory history;
  ASSERT_TRUE(UpdateIfStats(history, FixtureHost("net-dev/s0"), config, clock).ok());
  clock.Advance(seconds(60));
  ASSERT_TRUE(UpdateIfStats(history, FixtureHost("net-dev/s1"), config, clock).ok());
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 6000000);
  EXPECT_EQ(history.NetDelta("bond0", NetInBytes), 15000000);
  // docker0 matches neither prefix and was never recorded, so its delta is the 0 of an unknown
  // interface.
  EXPECT_EQ(history.NetDelta("docker0", NetInBytes), 0);

  // A reload reaches the next sample.
  config.Set(std::make_shared<const config::GlobalConfig>());
  // The new configuration has no collector section and thus no prefixes, so docker0 is sampled
  // from now on. It has no record yet, which is why two more samples are taken before its delta is
  // checked.
  clock.Advance(seconds(60));
  ASSERT_TRUE(UpdateIfStats(history, FixtureHost("net-dev/s0"), config, clock).ok());
  clock.Advance(seconds(60));
  ASSERT_TRUE(UpdateIfStats(history, FixtureHost("net-dev/s1"), config, clock).ok());
  EXPECT_EQ(history.NetDelta("docker0", NetInBytes), 600000);
}

TEST(UpdateIfStats, FailedReadingIsLoggedAndLeavesTheHistoryAsItWas) {
  FakeClock clock;
  config::Source config;
  NetHistory history;
  ASSERT_TRUE(UpdateIfStats(history, FixtureHost("net-dev/s0"), config, clock).ok());
  clock.Advance(seconds(60));
  ASSERT_TRUE(UpdateIfStats(history, FixtureHost("net-dev/s1"), config, clock).ok());

  LogReader logs;
  // No time passes and no record is added, so the pair from the two good samples must still give
  // 6000000 bytes over 60 seconds at the end.
  Status failed = UpdateIfStats(history, FixtureHost("no-such-root"), config, clock);
  ASSERT_FALSE(failed.ok());
  const std::string error = "open " + FixturePath("no-such-root") + "/proc/net/dev: No such file or directory";
  EXPECT_EQ(failed.error().message, error);
  // The caller gets the bare error, while the log line carries the same text behind a prefix,
  // written exactly once.
  EXPECT_EQ(logs.Count("[ERROR][funcs][UpdateIfStats] collect iface stats failed: " + error), 1);
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 6000000);
  EXPECT_EQ(history.NetDelta("eth0", NetTS), 60);
}

}  // namespace
}  // namespace agent::funcs
