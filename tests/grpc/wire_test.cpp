// The text and byte forms of gRPC's HTTP/2 mapping, and server addresses.

#include "grpc/wire.h"

#include <gtest/gtest.h>

#include "grpc/address.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;

// A unit fits while the number has at most eight digits. 100000001ns has nine, so it becomes
// microseconds, rounded up to 100001u so the text never promises less time than is left. 40000
// hours are 144000000 seconds, again nine digits, hence 2400000M. Zero and negative times give 1n,
// never a zero or a sign.
TEST(WireTest, TimeoutTakesTheFinestUnitThatFitsEightDigitsRoundedUp) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {1ns, "1n"},          {99999999ns, "99999999n"}, {100000000ns, "100000u"}, {100000001ns, "100001u"},
      {10s, "10000000u"},   {100s, "100000m"},         {200000s, "200000S"},     {std::chrono::hours(40000), "2400000M"},
      {0ns, "1n"},          {-5s, "1n"},
  };
  for (const auto& [left, want] : cases) {
    EXPECT_EQ(TimeoutText(left), want) << left.count();
  }
}

// A number past the last known code, such as 17, is still a status and maps to kUnknown. Text that
// is not a plain number, or that overflows, gives nullopt instead.
TEST(WireTest, StatusCodeIsDigitsOnly) {
  EXPECT_EQ(ParseStatusCode("0"), Code::kOk);
  EXPECT_EQ(ParseStatusCode("14"), Code::kUnavailable);
  EXPECT_EQ(ParseStatusCode("16"), Code::kUnauthenticated);
  EXPECT_EQ(ParseStatusCode("17"), Code::kUnknown);
  for (const char* bad : {"", "-1", "1x", " 1", "abc", "99999999999"}) {
    EXPECT_EQ(ParseStatusCode(bad), std::nullopt) << bad;
  }
}

// Hex digits may be in either case. An escape that is cut short or not hex stays in the text as it
// came, so a malformed message is still readable.
TEST(WireTest, PercentDecodingKeepsInvalidEscapes) {
  EXPECT_EQ(PercentDecode("busy%20100%25%0A"), "busy 100%\n");
  EXPECT_EQ(PercentDecode("%C3%A9t%c3%a9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(PercentDecode("50% off %zz %4"), "50% off %zz %4");
  EXPECT_EQ(PercentDecode("%"), "%");
}

// Four different length bytes make a mix-up between writing and reading visible.
TEST(WireTest, PrefixRoundTripsAndRejectsUnknownFlags) {
  char out[kPrefixSize];
  WritePrefix(out, 0x01020304);
  auto prefix = ReadPrefix(std::string_view(out, kPrefixSize));
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->compressed);
  EXPECT_EQ(prefix->length, 0x01020304u);
  // The explicit length keeps the NUL bytes, at which the string would otherwise end.
  EXPECT_TRUE(ReadPrefix(std::string("\x01\x00\x00\x00\x00", 5))->compressed);
  EXPECT_FALSE(ReadPrefix(std::string("\x02\x00\x00\x00\x00", 5)));
  EXPECT_FALSE(ReadPrefix(std::string("\x00\x00\x00", 3)));
}

TEST(WireTest, HttpAndHttp2ErrorsMapAsGrpcMapsThem) {
  EXPECT_EQ(CodeFromHttpStatus(400), Code::kInternal);
  EXPECT_EQ(CodeFromHttpStatus(401), Code::kUnauthenticated);
  EXPECT_EQ(CodeFromHttpStatus(403), Code::kPermissionDenied);
  EXPECT_EQ(CodeFromHttpStatus(404), Code::kUnimplemented);
  for (int s : {429, 502, 503, 504}) {
    EXPECT_EQ(CodeFromHttpStatus(s), Code::kUnavailable) << s;
  }
  EXPECT_EQ(CodeFromHttpStatus(500), Code::kUnknown);
  EXPECT_EQ(CodeFromHttp2Error(7), Code::kUnavailable);
  EXPECT_EQ(CodeFromHttp2Error(8), Code::kCancelled);
  EXPECT_EQ(CodeFromHttp2Error(0xb), Code::kResourceExhausted);
  EXPECT_EQ(CodeFromHttp2Error(1), Code::kInternal);
}

// Brackets are stripped from the host, and an IPv6 address without them is refused. Ports run from
// 1 to 65535.
TEST(AddressTest, HostPortAndBracketedV6) {
  auto v4 = ParseAddress("10.0.0.5:8080");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4.value().host, "10.0.0.5");
  EXPECT_EQ(v4.value().port, 8080);
  auto v6 = ParseAddress("[fe80::1]:6030");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6.value().host, "fe80::1");
  EXPECT_EQ(ParseAddress("transfer.example:1").value().host, "transfer.example");
  for (const char* bad : {"", "no-port", "host:", ":80", "host:0", "host:65536", "host:12ab", "::1:80", "[::1:80",
                          "[]:80", "a]:80"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace agent::grpc
