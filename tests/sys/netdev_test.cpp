/*
 * Checks how interface counters are read and turned into link use. ParseNetDev splits the text
 * into interfaces, filters them by name prefix and by traffic, and adds up both directions. NetIfs
 * reads the file below a host root, looks up each link's speed to compute percentages, and stamps
 * the rows with the clock's time. Bad counters read as zero and odd lines are skipped, so a
 * missing file is the failure tested here.
 */
#include "sys/netdev.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;
using agent::testing::FixturePath;

std::vector<std::string> names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> out;
  for (const NetIf& nif : ifs) out.push_back(nif.Iface);
  return out;
}

// Sixteen counters after the name, `rx` and `tx` as the packet columns.
std::string line(const std::string& name, const std::string& rx, const std::string& tx) {
  // Both byte counters are nonzero, so a line that is dropped for lack of traffic was judged by
  // its packet columns alone.
  return name + ": 10 " + rx + " 0 0 0 0 0 0 20 " + tx + " 0 0 0 0 0 0\n";
}

TEST(ParseNetDev, EveryColumnGoesToItsFieldAndTotalsAddBothDirections) {
  // Each counter equals its column number, so a value in the wrong field is easy to trace. The two
  // heading lines have no colon and yield no interface.
  std::vector<NetIf> ifs = ParseNetDev(
      "Inter-|   Receive |  Transmit\n"
      " face |bytes packets|bytes packets\n"
      "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
      {});
  ASSERT_EQ(ifs.size(), 1u);
  const NetIf& n = ifs[0];
  EXPECT_EQ(n.Iface, "eth0");
  EXPECT_EQ((std::vector<int64_t>{n.InBytes, n.InPackages, n.InErrors, n.InDropped, n.InFifoErrs, n.InFrameErrs,
                                  n.InCompressed, n.InMulticast, n.OutBytes, n.OutPackages, n.OutErrors, n.OutDropped,
                                  n.OutFifoErrs, n.OutCollisions, n.OutCarrierErrs, n.OutCompressed}),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(n.TotalBytes, 1 + 9);
  EXPECT_EQ(n.TotalPackages, 2 + 10);
  EXPECT_EQ(n.TotalErrors, 3 + 11);
  EXPECT_EQ(n.TotalDropped, 4 + 12);
  // The text carries no link speed, so parsing alone leaves the percentages at zero.
  EXPECT_EQ(n.InPercent, 0);
  EXPECT_EQ(n.OutPercent, 0);
}

TEST(ParseNetDev, SkipsLinesThatAreNoInterfaceOrNeverCarriedAPacket) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  };
  // A line needs a colon and exactly sixteen words after the first one. "eth0:1" is cut at its own
  // colon, which leaves "1:" as a seventeenth word. The check for no packets compares text: "0" in
  // both columns drops the line, but "00" does not. A counter may touch the colon, since the name
  // ends there and not at a blank.
  const std::vector<Case> cases = {
      {"no colon", "eth0 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n", {}},
      {"fifteen counters", "eth0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0\n", {}},
      {"seventeen counters", "eth0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0 0\n", {}},
      {"an alias name puts a word in front", line("eth0:1", "1", "1"), {}},
      {"no packets either way", line("sit0", "0", "0"), {}},
      {"packets received only", line("a", "5", "0"), {"a"}},
      {"packets sent only", line("b", "0", "5"), {"b"}},
      {"a zero written otherwise is not the word 0", line("c", "00", "0"), {"c"}},
      {"counter glued to the colon", "eth0:123 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n", {"eth0"}},
      {"blanks around the name", " \t lo  : 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\r\n", {"lo"}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(ParseNetDev(c.text, {})), c.want) << c.what;
  }
}

TEST(ParseNetDev, CounterThatIsNotADecimalIntegerReadsZero) {
  struct Case {
    const char* word;
    int64_t want;
  };
  // One leading sign is allowed. Whatever is not entirely a decimal integer, or does not fit 64
  // bits, becomes 0 instead of failing the line or being cut to the largest value.
  const std::vector<Case> cases = {
      {"42", 42},
      {"-3", -3},
      {"+7", 7},
      {"x", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"+-1", 0},
      {"-", 0},
      {"+", 0},
      {"99999999999999999999", 0},  // beyond 64 bits
      {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    // The word under test lands in InBytes. The packet counters are both 1, so the line is kept
    // whatever the word is.
    std::vector<NetIf> ifs = ParseNetDev(std::string("eth0: ") + c.word + " 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n", {});
    ASSERT_EQ(ifs.size(), 1u) << c.word;
    EXPECT_EQ(ifs[0].InBytes, c.want) << c.word;
    // Added as unsigned: the largest counter plus 20 wraps around.
    EXPECT_EQ(ifs[0].TotalBytes, static_cast<int64_t>(static_cast<uint64_t>(c.want) + 20)) << c.word;
  }
}

// Totals of counters near the top of the range wrap around instead of
// overflowing (the input the netdev fuzz target found).
TEST(ParseNetDev, TotalsOfTheLargestCountersWrapAround) {
  std::vector<NetIf> ifs = ParseNetDev(
      "eth0: 9223372036854775807 9223372036854775807 9223372036854775807 9223372036854775807 0 0 0 0 "
      "9223372036854775807 1 1 -9223372036854775807 0 0 0 0\n",
      {});
  ASSERT_EQ(ifs.size(), 1u);
  // Twice the largest value is 2^64 - 2, which reads as -2 when taken as signed.
  EXPECT_EQ(ifs[0].TotalBytes, -2);
  // The largest value plus 1 wraps to the smallest.
  EXPECT_EQ(ifs[0].TotalPackages, INT64_MIN);
  EXPECT_EQ(ifs[0].TotalErrors, INT64_MIN);
  // The outgoing counter is the negated maximum, so the sum is exactly 0 without wrapping.
  EXPECT_EQ(ifs[0].TotalDropped, 0);
}

TEST(ParseNetDev, PrefixesArePlainTextAtTheStartOfTheName) {
  const std::string text = line("eth0", "1", "1") + line("docker0", "1", "1") + line("bond1", "1", "1") +
                           line("veth12", "1", "1") + line("e.h0", "1", "1");
  EXPECT_EQ(names(ParseNetDev(text, {})), (std::vector<std::string>{"eth0", "docker0", "bond1", "veth12", "e.h0"}));
  EXPECT_EQ(names(ParseNetDev(text, {"eth", "bond"})), (std::vector<std::string>{"eth0", "bond1"}));
  // As a pattern, "e.h" would match "eth0" too; as plain text it matches only "e.h0". An empty
  // prefix list lets every name through, and "th" finds nothing because it occurs only inside a
  // name.
  EXPECT_EQ(names(ParseNetDev(text, {"e.h"})), (std::vector<std::string>{"e.h0"}));
  EXPECT_EQ(names(ParseNetDev(text, {"th"})), (std::vector<std::string>{}));
}

TEST(ParseLinkSpeed, AnIntegerOtherThanZero) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Surrounding white space is ignored, but further text such as "Mb/s" is not. Zero in either
  // spelling gives no speed, which avoids a division by zero later; -1 is kept as a value.
  const std::vector<Case> cases = {
      {"1000\n", 1000}, {" 25000 \n", 25000}, {"+100", 100},     {"-1\n", -1}, {"0\n", {}}, {"unknown", {}},
      {"", {}},         {"10.5", {}},         {"1000 Mb/s", {}}, {"-0", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLinkSpeed(c.text), c.want) << c.text;
  }
}

TEST(NetIfs, ReadsTheFixtureHostInFileOrderWithLinkUse) {
  FakeClock clock;
  Result<std::vector<NetIf>> ifs = NetIfs(FixtureHost("net-dev/s0"), {}, clock);
  ASSERT_TRUE(ifs.ok()) << ifs.error().message;
  EXPECT_EQ(names(ifs.value()), (std::vector<std::string>{"lo", "eth0", "eth1", "bond0", "docker0", "vent0", "tunl0"}));

  struct Want {
    double in, out;
  };
  // eth0: 1000000 bytes in and 3000000 out on 1000 Mbit/s; eth1 reports the
  // -1 of a link that is down; bond0's speed file has blanks around 2000.
  const std::map<std::string, Want> want = {
      {"lo", {0, 0}},                                                                            // no speed file
      {"eth0", {0.8, 2.4}}, {"eth1", {-800, -400}}, {"bond0", {0.8, 0.4}}, {"docker0", {0, 0}},  // speed 0
      {"vent0", {0, 0}},                                                                         // no bytes
      {"tunl0", {0, 0}},                                                                         // speed "unknown"
  };
  for (const NetIf& nif : ifs.value()) {
    // at() throws for a name that is not in the table, so a new interface in the fixture needs an
    // entry here as well.
    EXPECT_DOUBLE_EQ(nif.InPercent, want.at(nif.Iface).in) << nif.Iface;
    EXPECT_DOUBLE_EQ(nif.OutPercent, want.at(nif.Iface).out) << nif.Iface;
    EXPECT_EQ(nif.TS, clock.Now()) << nif.Iface;
  }
}

TEST(NetIfs, WithPrefixesOnlyTheirInterfaces) {
  FakeClock clock;
  // The filter keeps file order, not the order of the prefixes.
  Result<std::vector<NetIf>> ifs = NetIfs(FixtureHost("net-dev/s0"), {"eth", "bond"}, clock);
  ASSERT_TRUE(ifs.ok()) << ifs.error().message;
  EXPECT_EQ(names(ifs.value()), (std::vector<std::string>{"eth0", "eth1", "bond0"}));
}

TEST(NetIfs, MissingFileIsAnError) {
  FakeClock clock;
  Result<std::vector<NetIf>> ifs = NetIfs(FixtureHost("no-such-root"), {}, clock);
  ASSERT_FALSE(ifs.ok());
  EXPECT_EQ(ifs.error().message, "open " + FixturePath("no-such-root") + "/proc/net/dev: No such file or directory");
}

}  // namespace
}  // namespace agent::sys
