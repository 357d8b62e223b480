#include "sys/port_sockets.h"

#include <gtest/gtest.h>

#include <map>

namespace agent::sys {
namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::map<uint32_t, uint64_t> sorted(const LocalPorts& ports) { return {ports.begin(), ports.end()}; }

TEST(AddSocketTablePorts, CountsLocalPortsOfEveryLine) {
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
    LocalPorts ports;
    Status added = AddSocketTablePorts(std::string(kHeader) + c.lines, ports);
    ASSERT_TRUE(added.ok()) << added.error().message;
    EXPECT_EQ(sorted(ports), c.want);
  }
}

TEST(AddSocketTablePorts, ALineThatIsNoSocketLineFailsTheTable) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPorts ports;
    Status added = AddSocketTablePorts(c.text, ports);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find(c.error), std::string::npos) << added.error().message;
  }
}

}  // namespace
}  // namespace agent::sys
