// The values of the right type that the agent cannot use as meant: each is
// reported with its key, and the values the agent reads as its defaults are
// not.

#include "config/config_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/file.h"
#include "config/config_json.h"
#include "support/paths.h"

namespace agent::config {
namespace {

// A record every rule accepts.
GlobalConfig Good() {
  // Starts from the local stack's file and not from the example, whose empty "zk" is itself a
  // finding. A change to that file that breaks a rule fails the tests built on this record.
  auto text = file::ToString(testing::SourceDir() + "/etc/cfg.local.json");
  auto parsed = ParseConfig(text.value());
  EXPECT_TRUE(parsed.ok());
  return parsed.value();
}

// The ground for the table below: as the unedited record has no findings, whatever a case reports
// comes from its edit.
TEST(CheckValuesTest, TheLocalConfigurationIsClean) { EXPECT_EQ(CheckValues(Good()), std::vector<std::string>{}); }

// Zero is not treated alike everywhere: as an interval it stands for the default and passes, while
// as a batch size or log size it is reported. Port 0 passes for listening, where the system then
// picks a free port, but not in the list of monitored ports.
TEST(CheckValuesTest, EachValueOutOfRangeIsNamed) {
  const struct {
    const char* name;
    // The edits reach into http, log, interval, transfer, package, resend and monitor without
    // asking whether they are there, so cfg.local.json must contain these sections.
    std::function<void(GlobalConfig&)> edit;
    // An empty list means that the edited value must be accepted. Positions in the texts count
    // from zero: a ZooKeeper list that ends in a comma has an empty entry 1, and of the ports 22,
    // 0 and 70000 the last two are reported as [1] and [2].
    std::vector<std::string> findings;  // each a prefix of one finding, in order
  } cases[] = {
      {"listen port beyond 65535", [](GlobalConfig& c) { c.http->listen_port = 99999; },
       {"\"http\".\"listen_port\": 99999 is not a TCP port"}},
      {"negative listen port", [](GlobalConfig& c) { c.http->listen_port = -1; },
       {"\"http\".\"listen_port\": -1 is not a TCP port"}},
      {"listen port 0 is any free port", [](GlobalConfig& c) { c.http->listen_port = 0; }, {}},
      {"listen port 65535", [](GlobalConfig& c) { c.http->listen_port = 65535; }, {}},
      {"log level in mixed case", [](GlobalConfig& c) { c.log->loglevel = "Warn"; },
       {"\"log\".\"loglevel\": \"Warn\" is not a level"}},
      {"unknown log level", [](GlobalConfig& c) { c.log->loglevel = "TRACE"; },
       {"\"log\".\"loglevel\": \"TRACE\" is not a level"}},
      {"log level in small letters", [](GlobalConfig& c) { c.log->loglevel = "warn"; }, {}},
      {"log level empty (the logger's default)", [](GlobalConfig& c) { c.log->loglevel = ""; }, {}},
      {"negative interval", [](GlobalConfig& c) { c.interval->cpu = -5; },
       {"\"interval\".\"cpu\": -5 must be above zero (0 or no key means 60)"}},
      {"interval 0 is the default", [](GlobalConfig& c) { c.interval->diskio = 0; }, {}},
      {"negative transfer interval and timeout",
       [](GlobalConfig& c) {
         // Two bad values in one section give two findings; the first does not stop the check of
         // the second.
         c.transfer->interval = -1;
         c.transfer->timeout = -2;
       },
       {"\"transfer\".\"interval\": -1", "\"transfer\".\"timeout\": -2"}},
      {"batch size 0", [](GlobalConfig& c) { c.package->size = 0; }, {"\"package\".\"size\": 0 must be above zero"}},
      {"queue of no values", [](GlobalConfig& c) { c.package->queuelen = -10; },
       {"\"package\".\"queuelen\": -10 must be above zero"}},
      {"log size 0", [](GlobalConfig& c) { c.log->logsize = 0; }, {"\"log\".\"logsize\": 0 must be above zero"}},
      {"spill retention not above the slice",
       [](GlobalConfig& c) {
         // Equal values are the edge of the rule: 600 is not above 600, so retention has to be
         // strictly larger. The edit leaves enabled alone, so the finding relies on resend being
         // turned on in cfg.local.json.
         c.resend->splittime = 600;
         c.resend->retentiontime = 600;
       },
       {"\"resend\".\"retentiontime\": 600 is not above \"resend\".\"splittime\" 600"}},
      {"spill times unused when spilling is off",
       [](GlobalConfig& c) {
         // With resend turned off its times are not judged, so even a negative slice gives no
         // finding.
         c.resend->enabled = false;
         c.resend->splittime = -1;
       },
       {}},
      {"no ZooKeeper", [](GlobalConfig& c) { c.zk = ""; }, {"\"zk\": not set: name the site's ZooKeeper servers"}},
      {"ZooKeeper port not a number", [](GlobalConfig& c) { c.zk = "localhost:notaport"; },
       {"\"zk\": \"localhost:notaport\": port \"notaport\" is not a number of 1 to 65535"}},
      {"ZooKeeper without port", [](GlobalConfig& c) { c.zk = "10.0.0.1:2181,10.0.0.2"; },
       {"\"zk\": \"10.0.0.2\" has no port"}},
      {"ZooKeeper with an empty entry", [](GlobalConfig& c) { c.zk = "10.0.0.1:2181,"; },
       {"\"zk\": entry 1 is empty"}},
      {"ZooKeeper port beyond 65535", [](GlobalConfig& c) { c.zk = "zk1:65536"; },
       {"\"zk\": \"zk1:65536\": port \"65536\" is not a number"}},
      {"ZooKeeper list with IPv6 and names", [](GlobalConfig& c) { c.zk = "[::1]:2181,zk-2.site:2181,10.0.0.3:1"; },
       {}},
      {"IPv6 without brackets", [](GlobalConfig& c) { c.zk = "::1:2181"; }, {"\"zk\": \"::1:2181\" is not host:port"}},
      {"fixed transfer address without port", [](GlobalConfig& c) { c.transfer->addr = "10.0.0.9"; },
       {"\"transfer\".\"addr\": \"10.0.0.9\" has no port"}},
      {"monitored port 0 and beyond", [](GlobalConfig& c) { c.monitor->ports = {22, 0, 70000}; },
       {"\"monitor\".\"ports\"[1]: 0 is not a TCP port", "\"monitor\".\"ports\"[2]: 70000 is not a TCP port"}},
      {"monitored process of no type", [](GlobalConfig& c) { c.monitor->processes = {{.name = "a", .type = 3}}; },
       {"\"monitor\".\"processes\"[0]: \"type\" 3 is neither 1"}},
      {"monitored process without a name", [](GlobalConfig& c) { c.monitor->processes = {{.name = "", .type = 1}}; },
       {"\"monitor\".\"processes\"[0]: \"name\" is empty"}},
      {"several at once, all reported",
       [](GlobalConfig& c) {
         // Findings are compared by position, so their order matters: zk, then http, then log,
         // although ToJson writes log before http.
         c.zk = "";
         c.http->listen_port = 70000;
         c.log->loglevel = "Info";
       },
       {"\"zk\": not set", "\"http\".\"listen_port\": 70000", "\"log\".\"loglevel\": \"Info\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a record of its own, so no edit carries over into the next.
    GlobalConfig cfg = Good();
    c.edit(cfg);
    const std::vector<std::string> found = CheckValues(cfg);
    // An extra finding fails just as a missing one does. Stopping here also keeps the loop below
    // within both lists, and the message avoids front() on an empty one.
    ASSERT_EQ(found.size(), c.findings.size()) << (found.empty() ? "" : found.front());
    for (size_t i = 0; i < found.size(); ++i) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix; the
      // rest of a finding may be reworded freely.
      EXPECT_EQ(found[i].rfind(c.findings[i], 0), 0u) << found[i];
    }
  }
}

TEST(CheckValuesTest, AbsentSectionsAreNotJudged) {
  GlobalConfig empty;
  // The only value a record without sections needs: an empty "zk" is reported even then.
  empty.zk = "zk:2181";
  EXPECT_EQ(CheckValues(empty), std::vector<std::string>{});
}

TEST(CheckListenPortTest, OnlyTheRangeTheListenersCanBind) {
  // The braces give all elements the type int64_t, which the list needs to have a single element
  // type.
  for (const int64_t port : {int64_t{0}, int64_t{1}, int64_t{1988}, int64_t{65535}}) {
    GlobalConfig cfg;
    // Sets the port without setting enabled, so the result rests on the port alone.
    cfg.http = HttpSection{.listen_port = port};
    EXPECT_TRUE(CheckListenPort(cfg).ok()) << port;
  }
  // These values also catch a check made after narrowing. In 16 bits -1 would turn into 65535 and
  // 99999 into 34463, both acceptable ports; 65536 would become 0, and so would 1 << 32 even in 32
  // bits.
  for (const int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{99999}, int64_t{1} << 32}) {
    GlobalConfig cfg;
    cfg.http = HttpSection{.listen_port = port};
    EXPECT_FALSE(CheckListenPort(cfg).ok()) << port;
  }
}

}  // namespace
}  // namespace agent::config
