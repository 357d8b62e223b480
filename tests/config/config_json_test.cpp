/*
 * Checks both directions of the JSON configuration: ParseConfig turns a text into a GlobalConfig
 * or an error, and ToJson turns a record back into a text. The decoding tests go through parseOk
 * or look at the error message, and between them fix how missing, null, duplicate, unknown and
 * mistyped values are treated. The writing tests compare the exact text or parse it again, so key
 * order, nulls for absent sections and the masked token are fixed too. The last test reads the
 * configuration files under etc, so an edit there can fail here.
 */
#include "config/config_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/paths.h"

namespace agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A parse error is recorded as a failure but does not end the calling test. The message is
// streamed only when the check fails, so error() is not asked of a good result.
GlobalConfig parseOk(const std::string& text) {
  auto parsed = ParseConfig(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  // After a failed parse the caller goes on with a record without sections. Tests therefore assert
  // that a section is there before they reach into it with an arrow.
  return parsed.ok() ? parsed.value() : GlobalConfig{};
}

// The numbers within a section differ from one another, such as 11 to 16 for the intervals, so a
// field filled from a neighbour's key shows up as a wrong value.
TEST(ParseConfigTest, DecodesEverySection) {
  auto text = file::ToString(testing::FixturePath("config/full.json"));
  ASSERT_TRUE(text.ok()) << text.error().message;
  GlobalConfig c = parseOk(text.value());

  EXPECT_EQ(c.ip, "10.1.2.3");
  EXPECT_EQ(c.zk, "10.0.0.5:2181,10.0.0.6:2181");
  // ASSERT rather than EXPECT, here and for the sections below: it leaves the test when the
  // section is absent, before the next lines dereference it.
  ASSERT_TRUE(c.plugin);
  EXPECT_EQ(c.plugin->dir, "plugins");
  EXPECT_EQ(c.plugin->wget, "http://downloads.example/agent");
  ASSERT_TRUE(c.heartbeat);
  EXPECT_EQ(c.heartbeat->addr, "10.0.1.1:6030");
  EXPECT_EQ(c.heartbeat->ns, "/ns/hbs");
  EXPECT_TRUE(c.heartbeat->enabled);
  EXPECT_EQ(c.heartbeat->interval, 61);
  EXPECT_EQ(c.heartbeat->timeout, 7);
  EXPECT_EQ(c.heartbeat->alive_interval, 33);
  ASSERT_TRUE(c.transfer);
  EXPECT_EQ(c.transfer->addr, "10.0.2.2:8433");
  EXPECT_EQ(c.transfer->ns, "/ns/transfer");
  EXPECT_EQ(c.transfer->gray, "/ns/transfergray");
  EXPECT_TRUE(c.transfer->enabled);
  EXPECT_EQ(c.transfer->interval, 30);
  EXPECT_EQ(c.transfer->timeout, 9);
  EXPECT_EQ(c.transfer->token, "s3cret-token");
  ASSERT_TRUE(c.interval);
  EXPECT_EQ(c.interval->cpu, 11);
  EXPECT_EQ(c.interval->net, 12);
  EXPECT_EQ(c.interval->mem, 13);
  EXPECT_EQ(c.interval->load, 14);
  EXPECT_EQ(c.interval->diskio, 15);
  EXPECT_EQ(c.interval->agent, 16);
  ASSERT_TRUE(c.log);
  EXPECT_EQ(c.log->logdir, "/var/log/agent");
  EXPECT_EQ(c.log->logprefix, "agent_");
  EXPECT_EQ(c.log->logsuffix, ".txt");
  EXPECT_EQ(c.log->logsize, 50);
  // Nine thousand million does not fit in 32 bits, where the largest value is 2147483647, so this
  // also shows that the field keeps 64 bits.
  EXPECT_EQ(c.log->logtotalsize, 9000000000);
  EXPECT_EQ(c.log->loglevel, "warn");
  EXPECT_EQ(c.log->logretention, 7200);
  ASSERT_TRUE(c.limit);
  EXPECT_TRUE(c.limit->cpu_disable);
  EXPECT_FALSE(c.limit->memory_disable);
  EXPECT_DOUBLE_EQ(c.limit->cpu, 1.5);
  // The lowest value a 32-bit integer holds, and so the lower edge of what is accepted here; one
  // less is refused in WrongTypesMakeTheWholeFileInvalid.
  EXPECT_EQ(c.limit->memory, -2147483648);
  ASSERT_TRUE(c.collector);
  EXPECT_THAT(c.collector->ifaceprefix, ElementsAre("eth", "bond"));
  // Both levels can be absent on their own. The && stops at a missing diskstats, so deviceName is
  // not looked up through it.
  ASSERT_TRUE(c.collector->diskstats && c.collector->diskstats->deviceName);
  EXPECT_THAT(c.collector->diskstats->deviceName->whitelist, ElementsAre("^sd", "^vd"));
  EXPECT_THAT(c.collector->diskstats->deviceName->blacklist, ElementsAre("^loop"));
  ASSERT_TRUE(c.collector->filesys);
  ASSERT_TRUE(c.collector->filesys->fileSystem && c.collector->filesys->mountDevice &&
              c.collector->filesys->mountPoint);
  EXPECT_THAT(c.collector->filesys->fileSystem->whitelist, ElementsAre("ext4", "xfs"));
  EXPECT_THAT(c.collector->filesys->mountDevice->blacklist, ElementsAre("^/dev/loop"));
  EXPECT_THAT(c.collector->filesys->mountPoint->whitelist, ElementsAre("^/$", "^/data"));
  ASSERT_TRUE(c.http);
  EXPECT_TRUE(c.http->enabled);
  EXPECT_EQ(c.http->listen_port, 1988);
  ASSERT_TRUE(c.package);
  EXPECT_EQ(c.package->size, 1000);
  EXPECT_EQ(c.package->frequency, 5);
  EXPECT_EQ(c.package->queuelen, 10000);
  ASSERT_TRUE(c.resend);
  EXPECT_TRUE(c.resend->enabled);
  EXPECT_EQ(c.resend->splittime, 600);
  EXPECT_EQ(c.resend->retentiontime, 86400);
  EXPECT_EQ(c.resend->datadir, "data/resend");
  EXPECT_EQ(c.resend->datadirgray, "data/resendgray");
  ASSERT_TRUE(c.path);
  EXPECT_EQ(c.path->procfs, "/host/proc");
  // The closing slash is kept as written: decoding copies a path and does not tidy it.
  EXPECT_EQ(c.path->sysfs, "/host/sys/");
  EXPECT_EQ(c.path->rootfs, "/host");
}

// A missing key and a missing section end differently: the key leaves zero, false or an empty text
// in a section that is present, while the section itself stays absent and tests as false.
TEST(ParseConfigTest, MissingKeysLeaveZerosAndAbsentSections) {
  GlobalConfig c = parseOk(R"({"transfer": {"addr": "t:1"}})");
  EXPECT_EQ(c.ip, "");
  EXPECT_FALSE(c.log);
  EXPECT_FALSE(c.plugin);
  ASSERT_TRUE(c.transfer);
  EXPECT_EQ(c.transfer->interval, 0);
  EXPECT_FALSE(c.transfer->enabled);
  EXPECT_EQ(c.transfer->token, "");

  GlobalConfig empty = parseOk("{}");
  EXPECT_FALSE(empty.transfer);
  // The accessor Transfer() can be called on an absent section and then yields zero values,
  // whereas the member transfer has to be tested first.
  EXPECT_EQ(empty.Transfer().interval, 0);
}

// Null counts as if the key were not there. For a section that means absent; for a value inside a
// section it means zero, and the section around it still exists.
TEST(ParseConfigTest, NullLeavesValuesZeroAndSectionsAbsent) {
  GlobalConfig c = parseOk(R"({
    "ip": null, "log": null, "plugin": null,
    "transfer": {"addr": null, "interval": null, "enabled": null},
    "collector": {"ifaceprefix": null, "diskstats": null, "filesys": {"mountPoint": null}},
    "limit": {"cpu": null, "memory": null}
  })");
  EXPECT_EQ(c.ip, "");
  EXPECT_FALSE(c.log);
  EXPECT_FALSE(c.plugin);
  ASSERT_TRUE(c.transfer);
  EXPECT_EQ(c.transfer->addr, "");
  EXPECT_EQ(c.transfer->interval, 0);
  ASSERT_TRUE(c.collector);
  EXPECT_TRUE(c.collector->ifaceprefix.empty());
  EXPECT_FALSE(c.collector->diskstats);
  // filesys was given as an object, so it is present even though the one key in it is null and
  // leaves mountPoint absent.
  ASSERT_TRUE(c.collector->filesys);
  EXPECT_FALSE(c.collector->filesys->mountPoint);
  ASSERT_TRUE(c.limit);
  EXPECT_EQ(c.limit->memory, 0);

  // A null element of a list of texts reads as an empty text.
  GlobalConfig list = parseOk(R"({"collector": {"ifaceprefix": ["eth", null]}})");
  // The null keeps its place in the list: two elements come out, not one.
  EXPECT_THAT(list.collector->ifaceprefix, ElementsAre("eth", ""));

  // A file that holds only null is an empty record.
  GlobalConfig nothing = parseOk("null");
  EXPECT_FALSE(nothing.transfer);
}

// Folding applies at each level of nesting, down to the whitelist inside deviceName, and not just
// to the section names.
TEST(ParseConfigTest, KeysMatchWithoutRegardToCase) {
  GlobalConfig c = parseOk(R"({
    "IP": "10.9.9.9",
    "PLUGIN": {"WGET": "http://x"},
    "Transfer": {"Interval": 30, "ENABLED": true},
    "Collector": {"DiskStats": {"DEVICENAME": {"WhiteList": ["^sd"]}}},
    "HTTP": {"Listen_Port": 2000}
  })");
  EXPECT_EQ(c.ip, "10.9.9.9");
  ASSERT_TRUE(c.plugin);
  EXPECT_EQ(c.plugin->wget, "http://x");
  ASSERT_TRUE(c.transfer);
  EXPECT_EQ(c.transfer->interval, 30);
  EXPECT_TRUE(c.transfer->enabled);
  ASSERT_TRUE(c.collector && c.collector->diskstats && c.collector->diskstats->deviceName);
  EXPECT_THAT(c.collector->diskstats->deviceName->whitelist, ElementsAre("^sd"));
  ASSERT_TRUE(c.http);
  EXPECT_EQ(c.http->listen_port, 2000);
}

// Two rules decide between keys that name the same field: an exact spelling beats one that differs
// in case, wherever it stands, and among equals the later one wins.
TEST(ParseConfigTest, DuplicateKeyRules) {
  struct Case {
    const char* name;
    const char* text;
    int64_t wantInterval;
  };
  // In the case with four keys no spelling is exact, so only the position counts: 1, 2 and 3 are
  // each replaced and 4 remains. The case with two whole sections must stay last, because the
  // check after the loop fetches it with cases.back().
  const std::vector<Case> cases = {
      {"later duplicate wins", R"({"transfer": {"interval": 1, "interval": 2}})", 2},
      {"exact match wins over a later folded one", R"({"transfer": {"interval": 1, "Interval": 2}})", 1},
      {"exact match wins over an earlier folded one", R"({"transfer": {"INTERVAL": 2, "interval": 1}})", 1},
      {"later folded one wins among folded ones", R"({"transfer": {"Interval": 1, "INTERVAL": 2}})", 2},
      {"later folded one wins even after a repeat of the earlier",
       R"({"transfer": {"Interval": 1, "INTERVAL": 2, "Interval": 3, "INTERVAL": 4}})", 4},
      {"later section wins whole", R"({"transfer": {"interval": 1, "timeout": 5}, "transfer": {"interval": 3}})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig record = parseOk(c.text);
    // Reading through Transfer() gives 0 if the section is absent or the parse failed. Each wanted
    // value is above zero, so such a case cannot pass by accident.
    EXPECT_EQ(record.Transfer().interval, c.wantInterval);
  }
  // The later section replaces the earlier one: its timeout is gone.
  EXPECT_EQ(parseOk(cases.back().text).Transfer().timeout, 0);

  // "Plugin" is the exact name of the plugin section.
  GlobalConfig plugin = parseOk(R"({"Plugin": {"dir": "a"}, "plugin": {"dir": "b"}})");
  // "b" comes later but its key matches only by folding, so the earlier exact key keeps "a".
  EXPECT_EQ(plugin.Plugin().dir, "a");
}

// The type of a value is checked only once its key is known, so a text under "retries" does no
// harm. Names match whole: "interval2" is not taken for the section "interval", which would refuse
// a text.
TEST(ParseConfigTest, UnknownKeysAreIgnoredWhateverTheirType) {
  GlobalConfig c = parseOk(R"({
    "comment": ["anything", 1, {"deep": [null]}],
    "transfer": {"addr": "t:1", "retries": "three", "x": {"y": 1.5}},
    "interval2": "not a section"
  })");
  EXPECT_EQ(c.Transfer().addr, "t:1");
}

// The edges of each range are accepted as they stand. Decoding does not judge meaning: an interval
// of -5 is a valid integer here, and negative intervals are left for CheckValues to report.
TEST(ParseConfigTest, IntegerAndNumberRanges) {
  GlobalConfig c = parseOk(R"({
    "transfer": {"interval": -5, "timeout": 9223372036854775807},
    "limit": {"memory": 2147483647, "cpu": 3},
    "package": {"size": -9223372036854775808}
  })");
  EXPECT_EQ(c.transfer->interval, -5);
  EXPECT_EQ(c.transfer->timeout, INT64_MAX);
  EXPECT_EQ(c.limit->memory, 2147483647);
  // An integer is accepted where a double is wanted; the reverse, a fraction for an integer, is an
  // error.
  EXPECT_DOUBLE_EQ(c.limit->cpu, 3.0);
  EXPECT_EQ(c.package->size, INT64_MIN);
}

// One wrong value fails the whole parse, and no partly filled record comes back. The message names
// the place as quoted keys joined by dots, with a list index in brackets.
TEST(ParseConfigTest, WrongTypesMakeTheWholeFileInvalid) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantInMessage;
  };
  // Integers go by how they are written, so 30.0 is refused although it is whole.
  // 9223372036854775808 is one above the 64-bit maximum, and 2147483648 one above the 32-bit one.
  // List positions count from zero, so the second element is [1]. A folded key is reported under
  // the record's own spelling: "LOG" with "LogSize" becomes "log"."logsize".
  const std::vector<Case> cases = {
      {"text for an integer", R"({"log": {"logsize": "50"}})",
       R"("log"."logsize": want a 64-bit integer, have a text)"},
      {"fraction for an integer", R"({"transfer": {"interval": 30.5}})", R"("transfer"."interval")"},
      {"whole fraction for an integer", R"({"transfer": {"interval": 30.0}})", "have a fraction (30.0)"},
      {"exponent for an integer", R"({"package": {"size": 1e3}})", R"("package"."size")"},
      {"integer beyond 64 bits", R"({"package": {"size": 9223372036854775808}})", "out of range"},
      {"negative integer beyond 64 bits", R"({"package": {"size": -9223372036854775809}})", "out of range"},
      {"memory beyond 32 bits", R"({"limit": {"memory": 2147483648}})",
       R"("limit"."memory": 2147483648 is out of range for a 32-bit integer)"},
      {"memory below 32 bits", R"({"limit": {"memory": -2147483649}})", "out of range"},
      {"text for a double", R"({"limit": {"cpu": "0.5"}})", R"("limit"."cpu": want a number)"},
      {"number for a text", R"({"ip": 10})", R"("ip": want a text, have an integer)"},
      {"number for a boolean", R"({"http": {"enabled": 1}})", R"("http"."enabled": want a boolean)"},
      {"text for a boolean", R"({"resend": {"enabled": "true"}})", R"("resend"."enabled")"},
      {"single text for a list", R"({"collector": {"ifaceprefix": "eth"}})",
       R"("collector"."ifaceprefix": want a list of texts, have a text)"},
      {"number inside a list", R"({"collector": {"ifaceprefix": ["eth", 1]}})", R"("collector"."ifaceprefix"[1])"},
      {"text for a section", R"({"transfer": "t:1"})", R"("transfer": want an object, have a text)"},
      {"list for a section", R"({"log": []})", R"("log": want an object)"},
      {"wrong type deep down", R"({"collector": {"filesys": {"mountPoint": {"blacklist": "^/snap"}}}})",
       R"("collector"."filesys"."mountPoint"."blacklist")"},
      {"wrong type under a folded key", R"({"LOG": {"LogSize": "50"}})", R"("log"."logsize")"},
      {"top level is not an object", R"(["ip"])", "want an object at the top, have a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfig(c.text);
    // Has to end the test on a good parse, since the next line asks for the error.
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message, HasSubstr(c.wantInMessage));
  }
}

TEST(ParseConfigTest, MalformedJsonIsInvalid) {
  // An empty or blank text is an error, unlike "{}" and "null", which give an empty record. 1e400
  // follows the grammar but lies beyond the range of a double, about 1.8e308. The nested lists are
  // well formed as well, and must still come back as an ordinary error. The entry with the byte
  // \xff is a plain literal because a raw one would keep the backslash.
  const std::vector<std::string> texts = {
      "",
      "   \n",
      "{",
      R"({"ip": "10.0.0.1",})",
      R"({"ip": "10.0.0.1"} trailing)",
      R"({ip: "10.0.0.1"})",
      "{\"ip\": \xff}",
      R"({"limit": {"cpu": 1e400}})",
      std::string(1000, '[') + std::string(1000, ']'),
  };
  for (const std::string& text : texts) {
    // Shortens the label, so that the text of 2000 brackets does not flood a failure report.
    SCOPED_TRACE(text.substr(0, 40));
    auto parsed = ParseConfig(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.error().message.empty());
    // The JSON library puts "json.exception" into its own exception texts; the message must not
    // pass that on to the user.
    EXPECT_THAT(parsed.error().message, ::testing::Not(HasSubstr("json.exception")));
  }
}

// Covers the three states of a section in one record: absent ones are written as null, a default
// transfer with all its zero values, and filled ones with their contents. Empty lists appear as []
// and not as null.
TEST(ToJsonTest, WritesKeysInFileOrderWithPluginAndNulls) {
  GlobalConfig c;
  c.ip = "10.1.2.3";
  c.plugin = PluginSection{"d", "w"};
  c.transfer = TransferSection{};
  c.collector = CollectorSection{};
  c.collector->filesys = FileSysSection{};
  c.collector->filesys->mountPoint = BlackWhiteList{{"^/"}, {}};

  // The adjacent literals join into one line without spaces, and the whole text is compared, so a
  // new key, another order or other spacing fails here.
  std::string expected =
      R"({"ip":"10.1.2.3","zk":"","Plugin":{"dir":"d","wget":"w"},"heartbeat":null,)"
      R"("transfer":{"addr":"","ns":"","gray":"","enabled":false,"interval":0,"timeout":0,"token":""},)"
      R"("interval":null,"log":null,"limit":null,)"
      R"("collector":{"ifaceprefix":[],"diskstats":null,"filesys":{"fileSystem":null,"mountDevice":null,)"
      R"("mountPoint":{"whitelist":["^/"],"blacklist":[]}}},"http":null,"package":null,"resend":null,"path":null,"monitor":null})";
  EXPECT_EQ(ToJson(c), expected);
}

TEST(ToJsonTest, WritesEverySectionInTableOrder) {
  auto text = file::ToString(testing::FixturePath("config/full.json"));
  ASSERT_TRUE(text.ok());
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them by name
  // and would hide a wrong order.
  auto written = nlohmann::ordered_json::parse(ToJson(parseOk(text.value())));

  std::vector<std::string> keys;
  for (const auto& item : written.items()) {
    keys.push_back(item.key());
  }
  EXPECT_THAT(keys, ElementsAre("ip", "zk", "Plugin", "heartbeat", "transfer", "interval", "log", "limit", "collector",
                                "http", "package", "resend", "path", "monitor"));
  // Looking up a key that is not there adds it as null, which has no items, so a missing section
  // yields an empty list and fails its match.
  auto sectionKeys = [&](const char* section) {
    std::vector<std::string> names;
    for (const auto& item : written[section].items()) {
      names.push_back(item.key());
    }
    return names;
  };
  // ElementsAre wants exactly these names in this order, here and below, so a key added to a
  // section has to be added to its list too.
  EXPECT_THAT(sectionKeys("heartbeat"), ElementsAre("addr", "ns", "enabled", "interval", "timeout", "alive_interval"));
  EXPECT_THAT(sectionKeys("transfer"), ElementsAre("addr", "ns", "gray", "enabled", "interval", "timeout", "token"));
  EXPECT_THAT(sectionKeys("interval"), ElementsAre("cpu", "net", "mem", "load", "diskio", "agent"));
  EXPECT_THAT(sectionKeys("log"),
              ElementsAre("logdir", "logprefix", "logsuffix", "logsize", "logtotalsize", "loglevel", "logretention"));
  EXPECT_THAT(sectionKeys("limit"), ElementsAre("cpu_disable", "memory_disable", "cpu", "memory"));
  EXPECT_THAT(sectionKeys("collector"), ElementsAre("ifaceprefix", "diskstats", "filesys"));
  EXPECT_THAT(sectionKeys("http"), ElementsAre("enabled", "listen_port", "max_body_mb", "relay_ip"));
  EXPECT_THAT(sectionKeys("package"), ElementsAre("size", "frequency", "queuelen"));
  EXPECT_THAT(sectionKeys("resend"), ElementsAre("enabled", "splittime", "retentiontime", "datadir", "datadirgray"));
  EXPECT_THAT(sectionKeys("path"), ElementsAre("procfs", "sysfs", "rootfs"));
  EXPECT_EQ(written["log"]["logtotalsize"], 9000000000);
  EXPECT_EQ(written["limit"]["memory"], -2147483648);
}

TEST(ToJsonTest, MasksTheTransferToken) {
  auto text = file::ToString(testing::FixturePath("config/full.json"));
  ASSERT_TRUE(text.ok());
  GlobalConfig c = parseOk(text.value());
  // Makes sure there is a token to hide; with an empty one the check for its absence below would
  // pass without proving anything.
  ASSERT_EQ(c.transfer->token, "s3cret-token");

  std::string written = ToJson(c);
  // Looks for the beginning of the token only, so a mask that covers just the end would fail as
  // well.
  EXPECT_THAT(written, ::testing::Not(HasSubstr("s3cret")));
  // The mask is six asterisks although the token has twelve characters: its length does not follow
  // the token's.
  EXPECT_THAT(written, HasSubstr(R"("token":"******")"));

  // An empty token stays empty in the output, so a reader can tell a token that is not set from a
  // masked one.
  c.transfer->token.clear();
  EXPECT_THAT(ToJson(c), HasSubstr(R"("token":"")"));
}

TEST(ToJsonTest, RoundTripsThroughTheDecoder) {
  auto text = file::ToString(testing::FixturePath("config/full.json"));
  ASSERT_TRUE(text.ok());
  GlobalConfig original = parseOk(text.value());
  // Otherwise the decoder would take the asterisks for the token, and the second record would
  // differ from the first.
  original.transfer->token.clear();  // the writer masks it
  GlobalConfig again = parseOk(ToJson(original));
  // Compares the records through their texts. A value lost in both writes would go unnoticed that
  // way, so the lines below also look at single fields of the decoded record.
  EXPECT_EQ(ToJson(again), ToJson(original));
  EXPECT_EQ(again.log->logtotalsize, 9000000000);
  EXPECT_EQ(again.Plugin().wget, "http://downloads.example/agent");
  EXPECT_EQ(again.Path().sysfs, "/host/sys/");
}

TEST(ToJsonTest, ReplacesInvalidUtf8SetAtRunTime) {
  GlobalConfig c;
  // The byte \xff occurs nowhere in valid UTF-8. It is put straight into the record, so the writer
  // has to cope with it by itself.
  c.zk = "10.0.0.1:2181\xff";
  std::string written = ToJson(c);
  EXPECT_THAT(written, HasSubstr("10.0.0.1:2181"));
  // The parser refuses ill-formed UTF-8 inside a text, so a successful parse shows that the byte
  // was not written through.
  EXPECT_NO_THROW(nlohmann::json::parse(written));
}

// The example is what an installation starts from: every host detects its own
// address (a fixed one would be every host's endpoint) and the site's
// ZooKeeper is left for the operator to name. The local stack's configuration
// keeps its fixed loopback address.
TEST(ExampleConfigTest, SetsEveryKeyAndLeavesAddressAndZooKeeperToTheSite) {
  auto text = file::ToString(testing::SourceDir() + "/etc/cfg.example.json");
  ASSERT_TRUE(text.ok()) << text.error().message;
  GlobalConfig c = parseOk(text.value());

  // Every section and every nested list section is present.
  std::string written = ToJson(c);
  // ToJson writes null for an absent section at whatever depth, so one search covers them all. It
  // also means that no text value in the example may contain the word "null".
  EXPECT_THAT(written, ::testing::Not(HasSubstr("null"))) << written;
  EXPECT_EQ(c.ip, "");
  EXPECT_EQ(c.zk, "");
  auto local = file::ToString(testing::SourceDir() + "/etc/cfg.local.json");
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ(parseOk(local.value()).ip, "127.0.0.1");
  EXPECT_EQ(parseOk(local.value()).zk, "127.0.0.1:2181");
  // The accessors need no check for presence: a missing section would give false, zero or an empty
  // text and fail the comparison.
  EXPECT_TRUE(c.Transfer().enabled);
  EXPECT_EQ(c.Transfer().ns, "/orvane/transfer");
  EXPECT_EQ(c.Transfer().gray, "");
  EXPECT_EQ(c.Log().logdir, "log");
  EXPECT_EQ(c.Resend().datadir, "data/resend");
  EXPECT_EQ(c.Resend().datadirgray, "data/resendgray");
  EXPECT_TRUE(c.Http().enabled);
  EXPECT_EQ(c.Http().listen_port, 1988);
  EXPECT_EQ(c.Package().size, 1000);
  EXPECT_EQ(c.Package().frequency, 5);
  EXPECT_EQ(c.Package().queuelen, 10000);
  for (int64_t interval : {c.Interval().cpu, c.Interval().net, c.Interval().mem, c.Interval().load, c.Interval().diskio,
                           c.Interval().agent, c.Transfer().interval}) {
    EXPECT_EQ(interval, 60);
  }
  EXPECT_EQ(c.Transfer().timeout, 5);
  EXPECT_EQ(c.Heartbeat().timeout, 5);
  EXPECT_EQ(c.Path().procfs, "/proc");
  EXPECT_EQ(c.Path().sysfs, "/sys");
  EXPECT_EQ(c.Path().rootfs, "/");
}

}  // namespace
}  // namespace agent::config
