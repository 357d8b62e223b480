/*
 * Checks two functions with tables: one decides whether a registered ip and port can be used, the
 * other joins a host and a port into an address. The two agree on IPv6: both take an address bare
 * or already in brackets, and the join gives the same text for either form.
 */
#include "nameservice/instance_address.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::nameservice {
namespace {

::nameservice::NameNodeContent Record(const std::string& ip, uint32_t port) {
  ::nameservice::NameNodeContent record;
  record.set_ip(ip);
  record.set_port(port);
  return record;
}

// The port is held in 32 bits, so values above 65535 can arrive and must be refused, not cut down
// to 16 bits: 65536 would become 0. The last row's host has a first label of 64 characters, one
// more than DNS allows.
TEST(CheckUsable, AnAddressOrHostNameAndAPortFromOneTo65535) {
  struct Case {
    std::string ip;
    uint32_t port;
    std::string error;  // empty: usable
  } cases[] = {
      {"10.0.0.1", 7000, ""},
      {"10.0.0.1", 1, ""},
      {"10.0.0.1", 65535, ""},
      {"::1", 4000, ""},
      {"fd00::7:1", 4000, ""},
      {"[::1]", 4000, ""},
      {"transfer-3.dc1.example", 8433, ""},
      {"localhost", 8433, ""},
      {"", 7000, "no ip"},
      {"10.0.0.1", 0, "port 0 is not from 1 to 65535"},
      {"10.0.0.1", 65536, "port 65536 is not from 1 to 65535"},
      {"10.0.0.1", 4294967295u, "port 4294967295 is not from 1 to 65535"},
      {"10.0.0.256", 7000, "ip \"10.0.0.256\" is no address or host name"},
      {"10.0.0.1:7000", 7000, "ip \"10.0.0.1:7000\" is no address or host name"},
      {"bad host", 7000, "ip \"bad host\" is no address or host name"},
      {"-lead.example", 7000, "ip \"-lead.example\" is no address or host name"},
      {"a..b", 7000, "ip \"a..b\" is no address or host name"},
      {"[::1", 7000, "ip \"[::1\" is no address or host name"},
      {std::string(64, 'a') + ".example", 7000,
       "ip \"" + std::string(64, 'a') + ".example\" is no address or host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + std::to_string(c.port));
    Status usable = CheckUsable(Record(c.ip, c.port));
    // An empty expected error stands for ok, so one comparison checks both the verdict and its
    // wording.
    EXPECT_EQ(usable.ok() ? "" : usable.error().message, c.error);
  }
}

TEST(JoinHostPort, IPv6InBrackets) {
  struct Case {
    const char* host;
    int64_t port;
    const char* joined;
  } cases[] = {
      {"10.0.0.1", 7000, "10.0.0.1:7000"}, {"transfer.example", 8433, "transfer.example:8433"},
      {"::1", 4000, "[::1]:4000"},         {"fd00::7:1", 4000, "[fd00::7:1]:4000"},
      {"[::1]", 4000, "[::1]:4000"},  // registered in brackets already
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
  }
}

}  // namespace
}  // namespace agent::nameservice
