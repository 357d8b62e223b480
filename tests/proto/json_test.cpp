/*
 * Tests the JSON, text and binary forms of the protobuf messages. Most cases fill a message, write
 * it with `AppendJson` or `ToJson`, compare the exact text, and read it back with `FromJson`; the
 * rest feed hand-written text to the reader and check which inputs it refuses. `FullValue` and
 * `Json` are the shared starting points, and the tests keep no state between them. The last tests
 * compare serialized bytes, so a changed field number or type in the message definitions shows up
 * here.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "proto/name_node.pb.h"
#include "proto/orvane3.pb.h"

namespace agent::proto {
namespace {

using orvane3::TransferRequest;
using Value = orvane3::TransferRequest_MetricValue;

Value FullValue() {
  Value v;
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("10.0.0.1");
  v.set_tags("core=1,name=x");
  v.set_value(12.3);
  v.set_timestamp(1800000000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

// The expectation is not fatal, so a failed write still returns whatever `out` holds and the
// caller's own comparison then fails as well.
std::string Json(const Value& v) {
  std::string out;
  EXPECT_TRUE(AppendJson(v, out));
  return out;
}

TEST(MetricValueJsonTest, KeysInFieldOrderWithPlainNumbers) {
  EXPECT_EQ(Json(FullValue()),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"core=1,name=x","Value":12.3,)"
            R"("Timestamp":1800000000,"MetricType":"gauge","Frequency":60})");
}

// Zero and empty count as unset whichever way they came about, through a setter or through
// `clear_tags`. The reader restores them by leaving the missing keys at their defaults, so nothing
// is lost by omitting them.
TEST(MetricValueJsonTest, ZeroValuesAreLeftOutAndReadBackAsZero) {
  Value v = FullValue();
  v.set_value(0);
  v.clear_tags();
  v.set_frequency(0);
  const std::string text = Json(v);
  EXPECT_EQ(text,
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Timestamp":1800000000,"MetricType":"gauge"})");
  Value back;
  ASSERT_TRUE(FromJson(text, back).ok());
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
  EXPECT_EQ(Json(Value{}), "{}");
}

// The cases reach from the smallest positive double (5e-324) to the largest finite one. 1.0/3
// needs 16 digits to read back to the same bits, while 0.1 must not grow into 0.10000000000000001.
// The exact comparison after reading is intended: a tolerance would hide a lost last digit.
TEST(MetricValueJsonTest, ValueIsTheShortestTextThatReadsBack) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    Value v;
    v.set_value(c.v);
    const std::string text = Json(v);
    EXPECT_EQ(text, std::string(R"({"Value":)") + c.text + "}");
    Value back;
    ASSERT_TRUE(FromJson(text, back).ok()) << text;
    EXPECT_EQ(back.value(), c.v) << text;
  }
}

// These numbers must not pass through a double on the way. A double holds whole numbers exactly
// only up to 2^53, so 9223372036854775807 would come back as 9223372036854775808, which no longer
// fits the field.
TEST(MetricValueJsonTest, Int64ExtremesRoundTrip) {
  for (int64_t ts : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{-1}}) {
    Value v;
    v.set_timestamp(ts);
    v.set_frequency(ts);
    Value back;
    ASSERT_TRUE(FromJson(Json(v), back).ok()) << Json(v);
    EXPECT_EQ(back.timestamp(), ts);
    EXPECT_EQ(back.frequency(), ts);
  }
}

TEST(MetricValueJsonTest, NonFiniteValueHasNoJsonForm) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
    Value v = FullValue();
    v.set_value(bad);
    // The text already in `out` shows that a refused write appends nothing, not even the keys that
    // come before the bad value.
    std::string out = "kept";
    EXPECT_FALSE(AppendJson(v, out));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(ToJson(v).ok());

    // One good value followed by a bad one: the whole request is refused rather than written
    // without the bad element.
    TransferRequest req;
    *req.add_metricvalues() = FullValue();
    *req.add_metricvalues() = v;
    EXPECT_FALSE(ToJson(req).ok());
  }
}

TEST(MetricValueJsonTest, TextsAreEscapedAndReadBackUnchanged) {
  // The text with a NUL inside is built with its length, 10, because a plain literal would end at
  // the NUL. The byte 0x7f is included since JSON does not require it to be escaped.
  const std::string texts[] = {
      "quote\" back\\slash", "line\nfeed\r\ttab", std::string("nul\0byte\x01\x1f", 10),
      "进程cpu使用率",       "a/b<c>&",           "\x7f",
  };
  for (const std::string& t : texts) {
    Value v;
    v.set_tags(t);
    const std::string text = Json(v);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // one line per value in the spill
    Value back;
    ASSERT_TRUE(FromJson(text, back).ok()) << text;
    EXPECT_EQ(back.tags(), t);
  }
  Value v;
  v.set_metric(std::string("a\0", 2));
  EXPECT_EQ(Json(v), R"({"Metric":"a\u0000"})");
}

TEST(MetricValueJsonTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each rejected byte gives one replacement character, not each bad sequence: the three bytes of
  // the surrogate ED A0 80 become three of them. The valid four-byte character at the end must
  // pass through untouched. The first literal is split because `\xffb` would be read as a single
  // escape.
  const Case cases[] = {
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xc3", r},                          // truncated two-byte sequence
      {"\xe4\xbd", r + r},                  // truncated three-byte sequence
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xc0\xaf", r + r},                  // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    Value v;
    v.set_metric(c.in);
    const std::string text = Json(v);
    EXPECT_EQ(text, "{\"Metric\":\"" + c.want + "\"}");
    Value back;
    // After the replacement the text is valid UTF-8, so the reader takes it, although it refuses
    // the raw bytes.
    EXPECT_TRUE(FromJson(text, back).ok()) << text;
  }
}

TEST(MetricValueJsonTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  Value v;
  ASSERT_TRUE(FromJson(R"({"metric":"m","ENDPOINT":"e","tAgS":"t","value":1.5,"timestamp":7,)"
                       R"("metrictype":"gauge","FREQUENCY":60,"unknown":{"x":[1,2]},"Step":3})",
                       v)
                  .ok());
  EXPECT_EQ(v.metric(), "m");
  EXPECT_EQ(v.endpoint(), "e");
  EXPECT_EQ(v.tags(), "t");
  EXPECT_EQ(v.value(), 1.5);
  EXPECT_EQ(v.timestamp(), 7);
  EXPECT_EQ(v.metrictype(), "gauge");
  EXPECT_EQ(v.frequency(), 60);
}

// A null is accepted for a text and for a number and sets nothing. `Tags` and `tags` name the same
// field, so the second one, "b", replaces the first.
TEST(MetricValueJsonTest, NullsLeaveFieldsAtZeroAndALaterKeyWins) {
  Value v;
  ASSERT_TRUE(FromJson(R"({"Metric":null,"Value":null,"Tags":"a","tags":"b"})", v).ok());
  EXPECT_EQ(v.metric(), "");
  EXPECT_EQ(v.value(), 0);
  EXPECT_EQ(v.tags(), "b");
}

// The numeric cases sit just past a limit or have the wrong form: 9223372036854775808 is one above
// the int64 maximum, 1e999 overflows a double, and 1e3 is refused for an integer field although
// its value is whole.
TEST(MetricValueJsonTest, BadInputIsAnErrorAndLeavesTheMessageEmpty) {
  const char* bad[] = {
      "",
      "not json",
      "{",
      R"({"Metric":"m"} trailing)",
      "[]",
      "null",
      "42",
      R"({"Value":"1.5"})",
      R"({"Value":true})",
      R"({"Value":1e999})",
      R"({"Timestamp":1.5})",
      R"({"Timestamp":1e3})",
      R"({"Timestamp":"7"})",
      R"({"Timestamp":9223372036854775808})",
      R"({"Frequency":-9223372036854775809})",
      R"({"Metric":1})",
      R"({"Metric":["a"]})",
      R"({"Tags":{}})",
      "{\"Metric\":\"\xff\"}",
  };
  for (const char* text : bad) {
    Value v;
    // The message starts out filled, so the size of zero below proves that the failed read cleared
    // it and did not merely leave it alone.
    v.set_metric("before");
    Status s = FromJson(text, v);
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_FALSE(s.error().message.empty()) << text;
    EXPECT_EQ(v.ByteSizeLong(), 0u) << text;
  }
}

TEST(MetricValueJsonTest, ArbitraryBytesNeverCrashTheReader) {
  const std::string good = Json(FullValue());
  // The loop stops before the full length: each shorter prefix lacks the closing brace and so must
  // fail.
  for (size_t n = 0; n < good.size(); ++n) {
    Value v;
    EXPECT_FALSE(FromJson(good.substr(0, n), v).ok()) << good.substr(0, n);
  }
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string text = good;
    for (int k = 0; k < 3; ++k) text[gen() % text.size()] = static_cast<char>(byte(gen));
    // The result is ignored because an edit may leave valid JSON, for instance when one digit
    // replaces another. Only getting through without a crash counts here.
    Value v;
    (void)FromJson(text, v);
  }
}

TEST(TransferRequestJsonTest, RoundTripWithNestedValues) {
  TransferRequest req;
  req.set_sessionid("6f1c0e0a-1b2c-4d3e-8f90-0123456789ab");
  req.set_ip("10.0.0.1");
  *req.add_metricvalues() = FullValue();
  Value second;
  second.set_metric("m2");
  second.set_value(-0.5);
  *req.add_metricvalues() = second;
  req.set_token("0123456789");

  auto text = ToJson(req);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), R"({"SessionId":"6f1c0e0a-1b2c-4d3e-8f90-0123456789ab","Ip":"10.0.0.1","MetricValues":[)" +
                              Json(FullValue()) + R"(,{"Metric":"m2","Value":-0.5}],"Token":"0123456789"})");

  TransferRequest back;
  ASSERT_TRUE(FromJson(text.value(), back).ok());
  // Comparing the serialized bytes covers all fields at once, nested values included.
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());

  EXPECT_EQ(ToJson(TransferRequest{}).value(), "{}");
}

TEST(TransferRequestJsonTest, LowerCaseKeysAndWrongTypesInNestedValues) {
  TransferRequest req;
  ASSERT_TRUE(
      FromJson(R"({"sessionid":"s","metricvalues":[{"metric":"a","value":2},null],"metricValues2":1})", req).ok());
  EXPECT_EQ(req.sessionid(), "s");
  // The null element still takes a place in the list, as an empty value, so the size is 2.
  // `metricValues2` is an unknown key and is skipped.
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(0).metric(), "a");
  EXPECT_EQ(req.metricvalues(0).value(), 2);

  const char* bad[] = {
      R"({"MetricValues":{"Metric":"a"}})",
      R"({"MetricValues":[{"Value":"x"}]})",
      R"({"MetricValues":["a"]})",
      R"({"Ip":5})",
  };
  for (const char* text : bad) {
    TransferRequest r;
    EXPECT_FALSE(FromJson(text, r).ok()) << text;
    // An error deep inside an element must also clear the outer request, so no partly read list
    // remains.
    EXPECT_EQ(r.metricvalues_size(), 0);
  }
}

TEST(OtherMessagesJsonTest, HeartbeatAndMonitorItems) {
  orvane3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.1");
  alive.set_sessionid("s");
  alive.set_timestamp(1800000000);
  alive.set_count(3);
  EXPECT_EQ(ToJson(alive).value(), R"({"Ip":"10.0.0.1","SessionId":"s","TimeStamp":1800000000,"Count":3})");

  // `KlogConfs` comes out before `SessionId` although the rows and the id could be set in either
  // order; the output follows the fields, not the calls.
  orvane3::KernelLogConfResponse klog;
  auto* row = klog.add_klogconfs();
  row->set_id(1);
  row->set_name("Out of memory");
  row->set_shortname("oom");
  klog.set_sessionid("s");
  EXPECT_EQ(ToJson(klog).value(),
            R"({"KlogConfs":[{"Id":1,"Name":"Out of memory","ShortName":"oom"}],"SessionId":"s"})");

  orvane3::MonitorItemsResponse items;
  ASSERT_TRUE(
      FromJson(R"({"monitorports":[22,65535,4294967295],"MonitorProcesses":[{"processname":"sshd","ProcessType":1}]})",
               items)
          .ok());
  ASSERT_EQ(items.monitorports_size(), 3);
  EXPECT_EQ(items.monitorports(2), 4294967295u);
  EXPECT_EQ(items.monitorprocesses(0).processname(), "sshd");
  // The input named the ports first, yet the processes are written first, so the order of the keys
  // read is not kept.
  EXPECT_EQ(ToJson(items).value(),
            R"({"MonitorProcesses":[{"ProcessName":"sshd","ProcessType":1}],"MonitorPorts":[22,65535,4294967295]})");
  // The limits are those of 32-bit fields: 4294967296 is one above the unsigned maximum and
  // 2147483648 one above the signed maximum. A bare 7 is not taken as a list of one.
  for (const char* bad : {R"({"MonitorPorts":[-1]})", R"({"MonitorPorts":[4294967296]})", R"({"MonitorPorts":7})",
                          R"({"MonitorProcesses":[{"ProcessType":2147483648}]})"}) {
    orvane3::MonitorItemsResponse r;
    EXPECT_FALSE(FromJson(bad, r).ok()) << bad;
  }
}

TEST(TextFormTest, OneLineWithFieldNames) {
  TransferRequest req;
  req.set_ip("10.0.0.1");
  Value v = FullValue();
  // A line break inside a field must come out escaped, or the text would no longer be a single
  // line.
  v.set_tags("a\nb");
  *req.add_metricvalues() = v;
  const std::string text = ToText(req);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("Ip: \"10.0.0.1\""), std::string::npos);
  EXPECT_NE(text.find("Timestamp: 1800000000"), std::string::npos);
  EXPECT_EQ(ToText(TransferRequest{}), "");
}

// Wire properties that the servers rely on.
TEST(WireTest, ZeroFieldsAreNotTransmittedAndPortsArePacked) {
  orvane3::TransferResponse resp;
  resp.set_total(5);
  resp.set_invalid(0);
  EXPECT_EQ(resp.SerializeAsString(), std::string("\x58\x05", 2));  // field 11 only
  orvane3::TransferResponse back;
  ASSERT_TRUE(back.ParseFromString(resp.SerializeAsString()));
  EXPECT_EQ(back.invalid(), 0);

  // The packed form is one tag for the whole list: 0x1a is field 3 with a length, 3 bytes follow,
  // 0x16 is 22, and 0xac 0x02 is 44 + 2 * 128 = 300.
  orvane3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorports(300);
  EXPECT_EQ(items.SerializeAsString(), std::string("\x1a\x03\x16\xac\x02", 5));
  // The same list unpacked, with the tag 0x18 (field 3, plain number) before each element. The
  // parser must accept this form too.
  orvane3::MonitorItemsResponse unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x18\x16\x18\xac\x02", 5)));
  ASSERT_EQ(unpacked.monitorports_size(), 2);
  EXPECT_EQ(unpacked.monitorports(1), 300u);

  // 0x22 is field 4 with a length, holding "m"; 0x50 is field 10 as a plain number, and 0x3c is
  // 60.
  Value v;
  v.set_metric("m");
  v.set_frequency(60);
  EXPECT_EQ(v.SerializeAsString(), std::string("\x22\x01m\x50\x3c", 5));  // numbers start at 4
}

TEST(WireTest, NameNodeContentNeedsIpAndPort) {
  // The port bytes 0xd8 0x36 decode as 88 + 54 * 128 = 7000. The literals are split after `\x08`
  // because the digits of the address would otherwise be read as part of the escape.
  nameservice::NameNodeContent node;
  node.set_ip("10.0.0.1");
  node.set_port(7000);
  EXPECT_EQ(node.SerializeAsString(), std::string("\x0a\x08"
                                                  "10.0.0.1"
                                                  "\x50\xd8\x36",
                                                  13));

  // The four extra bytes are field 20 (tag 0xa2 0x01), length 1, text "x", which makes 13 + 4 = 17
  // bytes.
  nameservice::NameNodeContent back;
  EXPECT_TRUE(
      back.ParseFromString(std::string("\x0a\x08"
                                       "10.0.0.1"
                                       "\x50\xd8\x36"
                                       "\xa2\x01\x01x",
                                       17)));
  EXPECT_EQ(back.port(), 7000u);
  EXPECT_EQ(back.reserved(), "x");
  // The bytes are well formed, but parsing fails when a required field is missing. The last input
  // below fails for another reason: its first number never ends.
  EXPECT_FALSE(
      back.ParseFromString(std::string("\x0a\x08"
                                       "10.0.0.1",
                                       10)));                          // no port
  EXPECT_FALSE(back.ParseFromString(std::string("\x50\xd8\x36", 3)));  // no ip
  EXPECT_FALSE(back.ParseFromString("\xff\xff\xff"));
}

}  // namespace
}  // namespace agent::proto
