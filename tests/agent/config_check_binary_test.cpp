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

// The example configuration with its directories inside `dir`, no ZooKeeper
// and no SSH configuration to detect an address from.
json GoodConfig(const TempDir& dir) {
  auto cfg = json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
  cfg["ip"] = "10.20.30.40";
  cfg["zk"] = "";
  cfg["log"]["logdir"] = dir.Join("log");
  cfg["resend"]["datadir"] = dir.Join("data/resend");
  cfg["resend"]["datadirgray"] = dir.Join("data/resendgray");
  cfg["path"]["rootfs"] = dir.Join("root");
  return cfg;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(std::filesystem::relative(entry.path(), dir).string());
  }
  return names;
}

ProcessResult Check(const TempDir& dir, const json& cfg) {
  WriteFile(dir.Join("cfg.json"), cfg.dump(2));
  return RunProcess({AgentBinary(), "-t", "-c", dir.Join("cfg.json")}, dir.path());
}

TEST(ConfigCheckBinaryTest, GoodConfigurationIsReportedAndLeavesNothingBehind) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("log"));
  auto result = Check(dir, GoodConfig(dir));
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  for (const std::string& line : {
           std::string("address: 10.20.30.40 (configured \"ip\")"),
           std::string("regular expressions of the black and white lists: 11"),
           "\"resend\".\"datadir\": " + dir.Join("data/resend") + " (will be created)",
           "\"log\".\"logdir\": " + dir.Join("log") + " (writable)",
           std::string("transfer: enabled, servers from ZooKeeper /orvane/transfer"),
           std::string("configuration ok"),
       }) {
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

TEST(ConfigCheckBinaryTest, AddressDetectedTowardZooKeeper) {
  TempDir dir;
  LoopbackListener zk;
  auto cfg = GoodConfig(dir);
  cfg["ip"] = "";
  cfg["zk"] = "," + zk.Address();  // an empty entry is skipped
  auto result = Check(dir, cfg);
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("address: 127.0.0.1 (local address toward ZooKeeper " + zk.Address() + ")"),
            std::string::npos)
      << result.out;
}

TEST(ConfigCheckBinaryTest, EveryBrokenSettingIsNamedByItsKey) {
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
         c["monitor"]["ports"] = {22, -1};
       },
       {"\"monitor\".\"ports\"[1]:"}},
      {"a bad white-list expression",
       [](json& c, const TempDir&) {
         c["collector"]["diskstats"]["deviceName"]["whitelist"] = {"^sd", "([a-z"};
       },
       {"\"collector\".\"diskstats\".\"deviceName\".\"whitelist\"[1]: invalid regular expression \"([a-z\":"}},
      {"a bad black-list expression",
       [](json& c, const TempDir&) { c["collector"]["filesys"]["mountPoint"]["blacklist"] = {"a**"}; },
       {"\"collector\".\"filesys\".\"mountPoint\".\"blacklist\"[0]: invalid regular expression \"a**\":"}},
      {"a spill directory under a file",
       [](json& c, const TempDir& d) {
         WriteFile(d.Join("blocker"), "x");
         c["resend"]["datadir"] = d.Join("blocker/resend");
       },
       {"\"resend\".\"datadir\": directory "}},
      {"a gray spill directory that is a file",
       [](json& c, const TempDir& d) {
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
       [](json& c, const TempDir&) { c["ip"] = "not-an-address"; },
       {"\"ip\" is not configured and no address was detected"}},
      {"several faults at once",
       [](json& c, const TempDir& d) {
         WriteFile(d.Join("blocker"), "x");
         c["resend"]["datadir"] = d.Join("blocker/resend");
         c["collector"]["filesys"]["fileSystem"]["whitelist"] = {"(", "ext4", ")"};
       },
       {"\"collector\".\"filesys\".\"fileSystem\".\"whitelist\"[0]:",
        "\"collector\".\"filesys\".\"fileSystem\".\"whitelist\"[2]:", "\"resend\".\"datadir\": directory ",
        "configuration check failed: 3 errors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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

TEST(ConfigCheckBinaryTest, UnreadableOrInvalidFiles) {
  TempDir dir;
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
    EXPECT_NE(result.out.find("configuration check failed: 1 error\n"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace agent::testing
