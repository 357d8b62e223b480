/*
 * Checks how DecodeNameNode turns the bytes of a name node into a record, with payloads built by
 * protobuf and one written out by hand.
 */
#include <gtest/gtest.h>

#include "nameservice/name_container.h"
#include "test_support.h"

namespace agent::nameservice {
namespace {

using test::WithReservedAndUnknownFields;

TEST(DecodeNameNodeTest, RequiresIpAndPort) {
  ::nameservice::NameNodeContent onlyIp;
  onlyIp.set_ip("10.0.0.1");
  ::nameservice::NameNodeContent onlyPort;
  onlyPort.set_port(7000);
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"both fields", testing::NameNodePayload("10.0.0.1", 7000), true},
      {"reserved and unknown fields", WithReservedAndUnknownFields("10.0.0.1", 7000), true},
      {"no port", onlyIp.SerializePartialAsString(), false},
      {"no ip", onlyPort.SerializePartialAsString(), false},
      {"empty", "", false},
      {"not a message", "\xff\xff\xff\xff", false},
      {"text", "10.0.0.1:7000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeNameNode(c.payload);
    // Stops here on a mismatch, since the reads of value() below need a decoded record.
    ASSERT_EQ(decoded.ok(), c.ok) << (decoded.ok() ? "" : decoded.error().message);
    if (c.ok) {
      EXPECT_EQ(decoded.value()->ip(), "10.0.0.1");
      EXPECT_EQ(decoded.value()->port(), 7000u);
    }
  }
}

// The documented example: an eight-character ip and port 7000.
TEST(DecodeNameNodeTest, DecodesTheWireExample) {
  // Tag 0x0A with length 8 opens field 1, tag 0x50 opens field 10 as a varint, and 0xD8 0x36 is 88
  // + 54 * 128 = 7000. The literals are kept apart because a hex escape would run on into the
  // digits of the ip.
  std::string payload = std::string("\x0A\x08", 2) + "10.1.2.3" + std::string("\x50\xD8\x36", 3);
  auto decoded = DecodeNameNode(payload);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value()->ip(), "10.1.2.3");
  EXPECT_EQ(decoded.value()->port(), 7000u);
}

}  // namespace
}  // namespace agent::nameservice
