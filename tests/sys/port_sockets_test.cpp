/*
 * Pins how text in the layout of /proc/net/tcp becomes per-port counts and TCP state counts. The
 * first tests hand text straight to AddSocketTable, which adds to a SocketTables owned by the
 * caller, so several tables can build up one result. ReadSocketTables then runs on a fixture tree,
 * and SocketTableReader on a temporary tree that changes between readings. Time there is a fake
 * clock, so the age of a reading is exactly what the test has advanced.
 */
#include "sys/port_sockets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/fake_clock.h"
#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FixtureHost;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Copies the ports into an ordered map, so the result compares with the expected map of a case
// whatever container LocalPorts is.
std::map<uint32_t, uint64_t> sorted(const LocalPorts& ports) { return {ports.begin(), ports.end()}; }

// The port is the hex number after the colon of the local address: 0016 is 1 * 16 + 6 = 22, 1F90
// is 8080 and FFFF is 65535. Lines with the same local port add up, so 8080 counts 2 although the
// remote ports differ.
TEST(AddSocketTable, CountsLocalPortsOfEveryLine) {
  struct Case {
    const char* name;
    std::string lines;
    std::map<uint32_t, uint64_t> want;
  } cases[] = {
      {"header only", "", {}},
      {"ipv4 listening", "   0: 00000000:0016 00000000:0000 0A 0 0 0 0 0 1\n", {{22, 1}}},
      {"hex port, lower and upper case", "   0: 0100007F:1f90 0100007F:C350 01\n   1: 0100007F:1F90 0100007F:C351 01\n",
       {{8080, 2}}},
      {"ipv6", "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A\n", {{443, 1}}},
      {"remote port ignored", "   0: 0100007F:0035 0100007F:0050 01\n", {{53, 1}}},
      {"blank line and no final line end", "   0: 0100007F:0035 0100007F:0050 01\n\n   1: 0100007F:FFFF 0100007F:0001 01",
       {{53, 1}, {65535, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketTables tables;
    Status added = AddSocketTable(std::string(kHeader) + c.lines, false, tables);
    ASSERT_TRUE(added.ok()) << added.error().message;
    EXPECT_EQ(sorted(tables.Ports), c.want);
  }
}

// The widths are strict: the accepted lines have addresses of 8 or 32 hex digits, ports of 4 and
// states of 2, so the port "16", the address "000000" and the state "001" each fail the table.
TEST(AddSocketTable, ALineThatIsNoSocketLineFailsTheTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "no header line"},
      {"no header", "   0: 00000000:0016 00000000:0000 0A\n", "no header line"},
      {"short port", std::string(kHeader) + "   0: 00000000:16 00000000:0000 0A\n", "line 2"},
      {"not hex", std::string(kHeader) + "   0: 0000000G:0016 00000000:0000 0A\n", "line 2"},
      {"no colon", std::string(kHeader) + "   0: 000000000016 00000000:0000 0A\n", "line 2"},
      {"odd address", std::string(kHeader) + "   0: 000000:0016 00000000:0000 0A\n", "line 2"},
      {"no slot", std::string(kHeader) + "   00000000:0016 00000000:0000 0A\n", "line 2"},
      {"one word", std::string(kHeader) + "   0:\n", "line 2"},
      {"no state", std::string(kHeader) + "   0: 00000000:0016 00000000:0000\n", "line 2"},
      {"state not hex", std::string(kHeader) + "   0: 00000000:0016 00000000:0000 0Z\n", "line 2"},
      {"state too long", std::string(kHeader) + "   0: 00000000:0016 00000000:0000 001\n", "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketTables tables;
    Status added = AddSocketTable(c.text, true, tables);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find(c.error), std::string::npos) << added.error().message;
  }
}

// The states "ss -tan" names, counted from the "st" column of the TCP tables
// only: a UDP table's states are no TCP states.
TEST(AddSocketTable, CountsTheThreeTcpStates) {
  // Both calls below add to this object. The UDP line brings port 53 (hex 0035), but its state 01
  // must not raise ESTAB from 2 to 3.
  SocketTables tables;
  const std::string tcp = std::string(kHeader) +
                          "   0: 00000000:0016 00000000:0000 0A\n"   // listening: not counted
                          "   1: 0100007F:1F90 0100007F:C350 01\n"   // established
                          "   2: 0100007F:1F90 0100007F:C351 01\n"
                          "   3: 0100007F:0CEA 0100007F:A000 06\n"   // time-wait
                          "   4: 0100007F:0CEB 0100007F:A001 08\n"   // close-wait
                          "   5: 0100007F:0CEC 0100007F:A002 03\n";  // syn-recv: not counted
  ASSERT_TRUE(AddSocketTable(tcp, true, tables).ok());
  ASSERT_TRUE(AddSocketTable(std::string(kHeader) + "   0: 0100007F:0035 0100007F:0050 01\n", false, tables).ok());
  EXPECT_EQ(tables.TcpStates, (SocketStates{{"ESTAB", 2}, {"TIME-WAIT", 1}, {"CLOSE-WAIT", 1}}));
  EXPECT_EQ(tables.Ports.at(53), 1u);
}

TEST(ReadSocketTables, TheFourTablesOfAFixtureHost) {
  Result<SocketTables> tables = ReadSocketTables(FixtureHost("proc-net-sockets"));
  ASSERT_TRUE(tables.ok()) << tables.error().message;
  EXPECT_EQ(tables.value().TcpStates, (SocketStates{{"ESTAB", 3}, {"TIME-WAIT", 1}, {"CLOSE-WAIT", 1}}));
  EXPECT_EQ(tables.value().Ports.at(22), 2u);  // IPv4 and IPv6
  EXPECT_EQ(tables.value().Ports.at(8080), 2u);
  // A tree without the tables is an error, so a wrong proc root can't pass for a host without
  // sockets.
  EXPECT_FALSE(ReadSocketTables(FixtureHost("no-such-tree")).ok());
}

// One reading serves every caller within the window; the next one after it
// reads the tables anew.
TEST(SocketTableReader, SharesOneReadingWithinTheWindow) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("socket-reader-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "net");
  // Only tcp and udp are written, and the first reading still succeeds, so absent IPv6 tables are
  // no error. The udp table is required, as its removal at the end shows.
  for (const char* table : {"tcp", "udp"}) std::ofstream(root / "net" / table) << kHeader;
  testing::FakeClock clock;
  SocketTableReader reader(HostPaths{root.string(), "/sys", "/"}, clock, std::chrono::seconds(5));
  auto first = reader.Current();
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Port 22 is in the file from here on, so its absence at 4 s proves that the table was not read
  // again.
  std::ofstream(root / "net/tcp", std::ios::app) << "   0: 00000000:0016 00000000:0000 0A\n";
  clock.Advance(std::chrono::seconds(4));
  auto shared = reader.Current();
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value(), first.value());
  EXPECT_EQ(shared.value()->Ports.count(22), 0u);
  // 4 s + 1 s is exactly the window: a reading is shared only while it is younger than 5 s.
  clock.Advance(std::chrono::seconds(1));
  auto fresh = reader.Current();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value()->Ports.count(22), 1u);
  std::filesystem::remove(root / "net/udp");
  clock.Advance(std::chrono::seconds(5));
  // The expired reading is not served in place of the error.
  EXPECT_FALSE(reader.Current().ok());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agent::sys
