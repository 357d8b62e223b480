// The configuration check of the real binary: a good file, a table of broken
// ones (each error names its key) and the exit statuses; nothing is started and
// no file is left behind.

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

using json = nlohmann::json;

// The example configuration with its directories inside `dir`, a ZooKeeper
// the check never dials and no SSH configuration to detect an address from.
json GoodConfig(const TempDir& dir) {
  // Starting from the shipped example means that file must pass the check too. Its lists also
  // supply numbers the tests expect, such as the 11 expressions, so editing the example can change
  // those.
  auto cfg = json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
  cfg["ip"] = "10.20.30.40";
  // Both addresses come from the block reserved for documentation, so they belong to no real
  // server.
  cfg["zk"] = "192.0.2.1:2181,192.0.2.2:2181";
  cfg["log"]["logdir"] = dir.Join("log");
  cfg["resend"]["datadir"] = dir.Join("data/resend");
  cfg["resend"]["datadirgray"] = dir.Join("data/resendgray");
  // This directory is not created here, so address detection finds no sshd_config unless a test
  // writes one below it.
  cfg["path"]["rootfs"] = dir.Join("root");
  return cfg;
}

// Lists everything below `dir`, directories included, by relative path: a file "log/a" would give
// both "log" and "log/a". A set makes the comparison independent of the order in which the file
// system returns entries.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(std::filesystem::relative(entry.path(), dir).string());
  }
  return names;
}

// Edits to `cfg` must come before this call, as the binary sees only the file written here. That
// file then counts among the entries of `dir`.
ProcessResult Check(const TempDir& dir, const json& cfg) {
  WriteFile(dir.Join("cfg.json"), cfg.dump(2));
  return RunProcess({AgentBinary(), "-t", "-c", dir.Join("cfg.json")}, dir.path());
}

TEST(ConfigCheckBinaryTest, GoodConfigurationIsReportedAndLeavesNothingBehind) {
  TempDir dir;
  // The log directory exists beforehand and the spill directory does not, so one run covers both
  // reports, "(writable)" and "(will be created)".
  std::filesystem::create_directories(dir.Join("log"));
  auto result = Check(dir, GoodConfig(dir));
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  for (const std::string& line : {
           std::string("address: 10.20.30.40 (configured \"ip\")"),
           std::string("regular expressions of the black and white lists: 11"),
           std::string("kernel-log keyword patterns: 0"),
           "\"resend\".\"datadir\": " + dir.Join("data/resend") + " (will be created)",
           "\"log\".\"logdir\": " + dir.Join("log") + " (writable)",
           std::string("transfer: enabled, servers from ZooKeeper /orvane/transfer"),
           std::string("configuration ok"),
       }) {
    // The added newline pins the end of the line, so text appended to a report line fails the test
    // even though this is a substring search.
    EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line << "\n" << result.out;
  }
  EXPECT_EQ(result.out.find("[main] start agent success"), std::string::npos);
  // Only what the test made: the probes are gone, nothing was created, no log written.
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"cfg.json", "log"}));
}

TEST(ConfigCheckBinaryTest, AddressDetectedFromTheSshConfiguration) {
  TempDir dir;
  auto cfg = GoodConfig(dir);
  cfg["ip"] = "";
  std::filesystem::create_directories(dir.Join("root/etc/ssh"));
  WriteFile(dir.Join("root/etc/ssh/sshd_config"), "Port 22\nListenAddress 0.0.0.0\nListenAddress 192.168.7.8\n");
  auto result = Check(dir, cfg);
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("address: 192.168.7.8 (ListenAddress of " + dir.Join("root/etc/ssh/sshd_config") + ")"),
            std::string::npos)
      << result.out;
}

// The check touches no network: an address only a connection would tell is
// left to start-up.
TEST(ConfigCheckBinaryTest, AddressTowardZooKeeperIsNotDialled) {
  TempDir dir;
  LoopbackListener zk;
  auto cfg = GoodConfig(dir);
  // With "ip" empty and no sshd_config under rootfs, the address toward ZooKeeper is the source
  // that remains. The check must report that and still end with status 0.
  cfg["ip"] = "";
  cfg["zk"] = zk.Address();
  auto result = Check(dir, cfg);
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("address: detected at start-up, the local address toward ZooKeeper " + zk.Address() +
                            " (not dialled by the check)"),
            std::string::npos)
      << result.out;
  // Asked after the binary has exited, so a connection made at any point of the run counts.
  EXPECT_FALSE(zk.Connected());
}

TEST(ConfigCheckBinaryTest, EveryBrokenSettingIsNamedByItsKey) {
  // `breakIt` changes a good configuration in place and may also put files into the temporary
  // directory. Every string in `errors` must occur somewhere in the standard output; their order
  // is not checked.
  struct Case {
    std::string name;
    std::function<void(json&, const TempDir&)> breakIt;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a value of the wrong type",
       [](json& c, const TempDir&) { c["log"]["logsize"] = "50"; },
       {"\"log\".\"logsize\": want a 64-bit integer"}},
      {"a port out of range",
       [](json& c, const TempDir&) {
         // 22 is valid and -1 is not, so the error has to carry the zero-based index 1 and not
         // just the key.
         c["monitor"]["ports"] = {22, -1};
       },
       {"\"monitor\".\"ports\"[1]:"}},
      {"a bad white-list expression",
       [](json& c, const TempDir&) {
         // "^sd" compiles and "([a-z" does not, which puts the fault at index 1 of the list.
         c["collector"]["diskstats"]["deviceName"]["whitelist"] = {"^sd", "([a-z"};
       },
       {"\"collector\".\"diskstats\".\"deviceName\".\"whitelist\"[1]: invalid regular expression \"([a-z\":"}},
      {"a bad black-list expression",
       [](json& c, const TempDir&) { c["collector"]["filesys"]["mountPoint"]["blacklist"] = {"a**"}; },
       {"\"collector\".\"filesys\".\"mountPoint\".\"blacklist\"[0]: invalid regular expression \"a**\":"}},
      {"a spill directory under a file",
       [](json& c, const TempDir& d) {
         // No directory can be created below a regular file, not even by root, so this case fails
         // in the same way whichever user runs the tests.
         WriteFile(d.Join("blocker"), "x");
         c["resend"]["datadir"] = d.Join("blocker/resend");
       },
       {"\"resend\".\"datadir\": directory "}},
      {"a gray spill directory that is a file",
       [](json& c, const TempDir& d) {
         // Here the configured path itself exists but is a file, unlike the previous case, where a
         // parent is the file.
         WriteFile(d.Join("gray"), "x");
         c["resend"]["datadirgray"] = d.Join("gray");
       },
       {"\"resend\".\"datadirgray\": directory "}},
      {"a log directory under a file",
       [](json& c, const TempDir& d) {
         WriteFile(d.Join("blocker"), "x");
         c["log"]["logdir"] = d.Join("blocker/log");
       },
       {"\"log\".\"logdir\": directory "}},
      {"no address to use",
       [](json& c, const TempDir&) {
         // An "ip" that is no address is handled like a missing one. With no SSH configuration and
         // an empty "zk" nothing is left to detect from, and the unset "zk" is an error of its
         // own, hence 2.
         c["ip"] = "not-an-address";
         c["zk"] = "";
       },
       {"\"ip\" is not configured and no address was detected", "\"zk\": not set",
        "configuration check failed: 2 errors"}},
      {"a misspelt key",
       [](json& c, const TempDir&) { c["intervall"] = 30; },
       {"error: unknown key \"intervall\", did you mean \"interval\"?\n"}},
      {"a misspelt key in a section",
       [](json& c, const TempDir&) { c["transfer"]["intervall"] = 30; },
       {"error: \"transfer\": unknown key \"intervall\", did you mean \"interval\"?\n"}},
      {"a listen port beyond 65535",
       [](json& c, const TempDir&) { c["http"]["listen_port"] = 99999; },
       {"error: \"http\".\"listen_port\": 99999 is not a TCP port"}},
      {"a log level the logger does not know",
       [](json& c, const TempDir&) { c["log"]["loglevel"] = "Warn"; },
       {"error: \"log\".\"loglevel\": \"Warn\" is not a level"}},
      {"a negative interval",
       [](json& c, const TempDir&) { c["interval"]["net"] = -60; },
       {"error: \"interval\".\"net\": -60 must be above zero"}},
      {"a ZooKeeper port that is no number",
       [](json& c, const TempDir&) { c["zk"] = "localhost:notaport"; },
       {"error: \"zk\": \"localhost:notaport\": port \"notaport\""}},
      {"a kernel-log pattern that does not compile",
       [](json& c, const TempDir&) {
         // "(unclosed" is nine characters long, so offset 9 is its end, where the closing
         // parenthesis is still missing. The pattern count stays 2, so it includes the one that
         // does not compile.
         c["monitor"]["klog"] = {{{"name", "Out of memory"}, {"shortname", "OOM"}},
                                 {{"name", "(unclosed"}, {"shortname", "X"}}};
       },
       {"error: \"monitor\".\"klog\"[1].\"name\": pattern \"(unclosed\" does not compile at offset 9",
        "kernel-log keyword patterns: 2"}},
      {"every kind of mistake at once, each reported",
       [](json& c, const TempDir&) {
         // Eight settings are broken with one error each, which gives the 8 in the summary;
         // another fault added here must raise that number. The wrong type of "logsize" must not
         // keep "loglevel" in the same section from being checked.
         c["intervall"] = 30;
         c["log"]["logsize"] = "50";
         c["log"]["loglevel"] = "Warn";
         c["http"]["listen_port"] = 99999;
         c["zk"] = "localhost:notaport";
         c["interval"]["cpu"] = -1;
         c["monitor"]["klog"] = {{{"name", "a)"}, {"shortname", "A"}}};
         c["collector"]["filesys"]["fileSystem"]["whitelist"] = {"("};
       },
       {"\"log\".\"logsize\": want a 64-bit integer", "unknown key \"intervall\"", "\"log\".\"loglevel\"",
        "\"http\".\"listen_port\"", "\"zk\": ", "\"interval\".\"cpu\"", "\"monitor\".\"klog\"[0]",
        "\"collector\".\"filesys\".\"fileSystem\".\"whitelist\"[0]", "configuration check failed: 8 errors"}},
      {"several faults at once",
       [](json& c, const TempDir& d) {
         WriteFile(d.Join("blocker"), "x");
         c["resend"]["datadir"] = d.Join("blocker/resend");
         // "ext4" between the two bad expressions is valid, so the errors name indexes 0 and 2.
         // With the spill directory that makes 3.
         c["collector"]["filesys"]["fileSystem"]["whitelist"] = {"(", "ext4", ")"};
       },
       {"\"collector\".\"filesys\".\"fileSystem\".\"whitelist\"[0]:",
        "\"collector\".\"filesys\".\"fileSystem\".\"whitelist\"[2]:", "\"resend\".\"datadir\": directory ",
        "configuration check failed: 3 errors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own; otherwise the "blocker" file of one case would still
    // be there for the next.
    TempDir dir;
    auto cfg = GoodConfig(dir);
    c.breakIt(cfg, dir);
    auto result = Check(dir, cfg);
    EXPECT_EQ(result.exitStatus, 1) << result.out;
    for (const std::string& error : c.errors) {
      EXPECT_NE(result.out.find(error), std::string::npos) << error << "\n" << result.out;
    }
    EXPECT_EQ(result.out.find("configuration ok"), std::string::npos);
  }
}

// Values at the edge of their range, and spellings the loader accepts.
TEST(ConfigCheckBinaryTest, ValuesTheAgentAcceptsAreNotFaults) {
  // Counterparts of the broken table: ports 0 and 65535 pass where 99999 fails, interval 0 passes
  // where -60 fails, and "warn" and "ERROR" pass where "Warn" fails.
  const struct {
    std::string name;
    std::function<void(json&)> edit;
  } cases[] = {
      {"listen port 0, any free port", [](json& c) { c["http"]["listen_port"] = 0; }},
      {"listen port 65535", [](json& c) { c["http"]["listen_port"] = 65535; }},
      {"log level in small letters", [](json& c) { c["log"]["loglevel"] = "warn"; }},
      {"log level in capitals", [](json& c) { c["log"]["loglevel"] = "ERROR"; }},
      {"interval 0, the default", [](json& c) { c["interval"]["cpu"] = 0; }},
      {"keys in other letter case", [](json& c) { c["Transfer"] = c["transfer"]; c.erase("transfer"); }},
      {"a kernel-log pattern", [](json& c) { c["monitor"]["klog"] = {{{"name", "Out of (memory|mem)"}, {"shortname", "OOM"}}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cfg = GoodConfig(dir);
    c.edit(cfg);
    auto result = Check(dir, cfg);
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_NE(result.out.find("configuration ok\n"), std::string::npos) << result.out;
  }
}

TEST(ConfigCheckBinaryTest, UnreadableOrInvalidFiles) {
  TempDir dir;
  // The text ends before the value of "ip", so the parser fails. list.json is valid JSON whose top
  // level is an array, which gets past the parser and is refused for its shape.
  WriteFile(dir.Join("garbage.json"), "{\"ip\": ");
  WriteFile(dir.Join("list.json"), "[1, 2]");
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"missing.json", "is not existent"},
      {"garbage.json", "[ERROR][config][LoadConfig] parse config file: " + dir.Join("garbage.json") + " fail:"},
      {"list.json", "want an object at the top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto result = RunProcess({AgentBinary(), "-t", "-c", dir.Join(c.file)}, dir.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.out.find("error: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.error), std::string::npos) << result.out;
    // The newline after "error" matters: without it the search would also match "1 errors". A file
    // that cannot be loaded gives this one error and no follow-up errors about its settings.
    EXPECT_NE(result.out.find("configuration check failed: 1 error\n"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace agent::testing
