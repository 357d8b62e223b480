// Runs the real agent binary: command line, configuration errors, start and stop.

#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_reader.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

// The example configuration with transfer disabled and everything kept inside `dir`.
std::string QuietConfig(const TempDir& dir) {
  // Only the keys set below differ from the shipped example, so a test built on this helper runs
  // the agent with the example's other settings as they stand.
  auto cfg = nlohmann::json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
  cfg["transfer"]["enabled"] = false;
  cfg["http"]["enabled"] = false;
  // A fixed address spares the agent from detecting one, and StartsAndStopsOnSigterm expects it in
  // the start line.
  cfg["ip"] = "127.0.0.1";
  cfg["zk"] = "";
  // StartsAndStopsOnSigterm picks the agent's log files out of the directory by this prefix.
  cfg["log"]["logprefix"] = "basalt_";
  cfg["log"]["logdir"] = dir.Join("log");
  cfg["resend"]["datadir"] = dir.Join("data/resend");
  cfg["resend"]["datadirgray"] = dir.Join("data/resendgray");
  std::string path = dir.Join("cfg.json");
  WriteFile(path, cfg.dump(2));
  // Tests that need another setting read this file back, change the key and overwrite it before
  // starting the agent.
  return path;
}

// The file named by -c is never written. Without -v the same situation ends with status 1, as
// BadConfigurationEndsStartWithStatusOne checks, so status 0 here means the option is answered
// before the configuration matters.
TEST(AgentBinaryTest, VersionNeedsNoConfiguration) {
  TempDir dir;
  auto result = RunProcess({AgentBinary(), "-v", "-c", dir.Join("missing.json")}, dir.path());
  EXPECT_EQ(result.exitStatus, 0);
  // The whole output is compared, so one extra line fails the test. The version also stands in the
  // patterns of two other tests below; all three must change together.
  EXPECT_EQ(result.out, "2.4.2\n");
}

TEST(AgentBinaryTest, BuildDetailsNeedNoConfiguration) {
  TempDir dir;
  for (const char* flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    auto result = RunProcess({AgentBinary(), flag, "-c", dir.Join("missing.json")}, dir.path());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.err.empty()) << result.err;
    // Version, commit (40 hexadecimal digits), build date (UTC) and compiler.
    EXPECT_TRUE(std::regex_match(result.out, std::regex("agent 2\\.4\\.2\n"
                                                        "commit [0-9a-f]{40}\n"
                                                        "built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"
                                                        "compiler (g\\+\\+|clang) [^\n]+\n")))
        << result.out;
  }
}

// Where the API would listen, as named, or nowhere else: a port the
// listeners cannot bind ends the start, before anything is started.
TEST(AgentBinaryTest, ListenPortBeyondTheRangeEndsStartWithStatusOne) {
  // Each value would turn into a valid one if cut to 16 bits: 99999 becomes 34463, -1 becomes
  // 65535 and 65536 becomes 0, which means any free port.
  for (const int port : {99999, -1, 65536}) {
    SCOPED_TRACE(port);
    // A new directory per port, so that the check for a missing fatal.log cannot be affected by an
    // earlier pass.
    TempDir dir;
    std::string cfgPath = QuietConfig(dir);
    auto cfg = nlohmann::json::parse(ReadFile(cfgPath));
    // QuietConfig turns the API off; it has to be on here for the port to be one the agent would
    // listen on.
    cfg["http"]["enabled"] = true;
    cfg["http"]["listen_port"] = port;
    WriteFile(cfgPath, cfg.dump());
    auto result = RunProcess({AgentBinary(), "-c", cfgPath}, dir.path(), seconds(60));
    EXPECT_EQ(result.exitStatus, 1);
    // The message must repeat the port as configured, so a value already wrapped to 16 bits would
    // not match.
    EXPECT_NE(result.err.find("[ERROR][main][main] \"http\".\"listen_port\": " + std::to_string(port) +
                              " is not a TCP port: use 1 to 65535, or 0 for any free port"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("[main] start agent success"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.Join("log/fatal.log")));
  }
}

TEST(AgentBinaryTest, HelpAndBadOptions) {
  TempDir dir;
  auto help = RunProcess({AgentBinary(), "-h"}, dir.path());
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.err.find("configuration file, json format"), std::string::npos);

  auto bad = RunProcess({AgentBinary(), "-bogus"}, dir.path());
  // Status 2 marks a misused command line, as opposed to 1 for a configuration that cannot be
  // used.
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.err.find("show version"), std::string::npos);

  // Here -c has no argument after it at all, which is a command line error. An empty argument
  // counts as given and fails later with status 1, as the end of the next test shows.
  auto missingValue = RunProcess({AgentBinary(), "-c"}, dir.path());
  EXPECT_EQ(missingValue.exitStatus, 2);
}

TEST(AgentBinaryTest, BadConfigurationEndsStartWithStatusOne) {
  TempDir dir;
  WriteFile(dir.Join("empty.json"), "");
  WriteFile(dir.Join("garbage.json"), "{not json");
  // Well-formed JSON with a string as the size: a wrong type is reported by the same parse message
  // as broken syntax.
  WriteFile(dir.Join("typed.json"), R"({"log": {"logsize": "50"}})");
  WriteFile(dir.Join("unreadable.json"), "{}");
  // A directory passes as existing but cannot be read as a file, so its message says "read" where
  // the others say "parse".
  std::filesystem::create_directory(dir.Join("adir.json"));

  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"missing.json", "is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {"empty.json", "[ERROR][config][LoadConfig] parse config file: " + dir.Join("empty.json") + " fail:"},
      {"garbage.json", "[ERROR][config][LoadConfig] parse config file: " + dir.Join("garbage.json") + " fail:"},
      {"typed.json", "[ERROR][config][LoadConfig] parse config file: " + dir.Join("typed.json") + " fail:"},
      {"adir.json", "[ERROR][config][LoadConfig] read config file: " + dir.Join("adir.json") + " fail:"},
  };
  // The expected texts stop at "fail:", which leaves the wording of the cause after it open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto result = RunProcess({AgentBinary(), "-c", dir.Join(c.file)}, dir.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }

  auto noPath = RunProcess({AgentBinary(), "-c", ""}, dir.path());
  EXPECT_EQ(noPath.exitStatus, 1);
  EXPECT_NE(noPath.err.find("[ERROR][config][LoadConfig] use -c to specify configuration file"), std::string::npos);
}

TEST(AgentBinaryTest, LogDirectoryThatCannotBeCreatedEndsWith255) {
  TempDir dir;
  std::string cfgPath = QuietConfig(dir);
  auto cfg = nlohmann::json::parse(ReadFile(cfgPath));
  // A regular file in the middle of the path makes creating the directory fail for every user,
  // root included, which removing permissions would not.
  WriteFile(dir.Join("blocker"), "a file where a directory should be");
  cfg["log"]["logdir"] = dir.Join("blocker/log");
  WriteFile(cfgPath, cfg.dump());
  auto result = RunProcess({AgentBinary(), "-c", cfgPath}, dir.path());
  EXPECT_EQ(result.exitStatus, 255);
  // This failure is looked for on standard output, while the configuration errors above are
  // expected on standard error.
  EXPECT_NE(result.out.find("Init Logger fail:"), std::string::npos);
}

// Counts occurrences of the marker text, not line ends; text without one, such as an empty file,
// gives 0. Searching on from `at + 1` keeps the loop from finding the same marker again.
size_t markers(const std::string& fatal) {
  size_t lines = 0;
  for (size_t at = fatal.find("agent start time: "); at != std::string::npos;
       at = fatal.find("agent start time: ", at + 1)) {
    ++lines;
  }
  return lines;
}

TEST(AgentBinaryTest, StartsAndStopsOnSigterm) {
  TempDir dir;
  std::string cfgPath = QuietConfig(dir);
  // Both runs share one directory, so the marker count must go from 1 to 2. Were the file
  // truncated at start, the second run would still show 1.
  for (int run = 1; run <= 2; ++run) {
    ChildProcess agent({AgentBinary(), "-c", cfgPath}, dir.path());
    ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", seconds(60))) << agent.Stderr();
    // The marker follows the success line; a stop before it would rightly skip it.
    ASSERT_TRUE(WaitUntil([&] { return markers(ReadFile(dir.Join("log/fatal.log"))) == static_cast<size_t>(run); }));
    agent.Signal(SIGTERM);
    auto result = agent.Wait(seconds(60));
    EXPECT_EQ(result.exitStatus, 0);

    auto begin = result.err.find("[main] stop begin.Signal: terminated");
    auto ok = result.err.find("[main] stopping agent ok");
    ASSERT_NE(begin, std::string::npos) << result.err;
    // Needed before the comparison: npos is the largest value, so a missing second line would
    // otherwise pass as coming later.
    ASSERT_NE(ok, std::string::npos);
    EXPECT_LT(begin, ok);
    // One line says which build runs with what: version, configuration,
    // address, API listeners (the API is off here) and ZooKeeper.
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\\[main\\] agent 2\\.4\\.2 \\(commit [0-9a-f]{12}\\), "
                                                         "configuration " + cfgPath +
                                                         ", address 127\\.0\\.0\\.1, api disabled, zk not set\n")))
        << result.err;

    // Every start appends exactly one marker line; nothing truncates the file.
    EXPECT_EQ(markers(ReadFile(dir.Join("log/fatal.log"))), static_cast<size_t>(run));

    // The agent log holds the start line and the stop line, flushed before the exit.
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Join("log"))) {
      // `rfind` from position 0 can match only at the start of the name, which makes this a prefix
      // test; fatal.log in the same directory is left out.
      if (entry.path().filename().string().rfind("basalt_", 0) == 0) logs += ReadFile(entry.path());
    }
    EXPECT_NE(logs.find("[INFO][main] start agent success"), std::string::npos) << logs;
    EXPECT_NE(logs.find("[INFO][main] stop agent.Signal: terminated"), std::string::npos) << logs;
  }
}

TEST(AgentBinaryTest, FatalLogThatCannotBeOpenedIsReportedAndStartGoesOn) {
  TempDir dir;
  std::string cfgPath = QuietConfig(dir);
  auto cfg = nlohmann::json::parse(ReadFile(cfgPath));
  cfg["log"]["logdir"] = "lg";  // relative to the working directory
  WriteFile(cfgPath, cfg.dump());
  // A directory in the place of the log file makes opening it for writing fail, while its parent
  // `lg` stays usable for the agent's own log.
  std::filesystem::create_directories(dir.Join("lg/fatal.log"));

  ChildProcess agent({AgentBinary(), "-c", cfgPath}, dir.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] open fatal path err:", seconds(60))) << agent.Stderr();
  agent.Signal(SIGTERM);
  auto result = agent.Wait(seconds(60));
  EXPECT_EQ(result.exitStatus, 0);

  // The path appears as configured, relative, and the space before the line break belongs to the
  // expected text. The same line is looked for on standard output and, after "[INFO]", in the log.
  const std::string line = "[main] open fatal path err: open lg/fatal.log: Is a directory \n";
  EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
  std::string logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Join("lg"))) {
    // Skips the fatal.log directory created above, which cannot be read as a file.
    if (entry.is_regular_file()) logs += ReadFile(entry.path());
  }
  EXPECT_NE(logs.find("[INFO]" + line), std::string::npos) << logs;
}

// A stop signal is acted on in the middle of start-up: here the agent waits
// for a ZooKeeper that never answers and has yet to detect its address.
TEST(AgentBinaryTest, StopSignalDuringStartUpEndsTheAgentAtOnce) {
  TempDir dir;
  std::string cfgPath = QuietConfig(dir);
  auto cfg = nlohmann::json::parse(ReadFile(cfgPath));
  cfg["zk"] = "127.0.0.1:1";
  // An empty address makes the agent detect one, undoing the fixed address from QuietConfig.
  cfg["ip"] = "";
  cfg["path"] = {{"rootfs", dir.path()}};  // no sshd_config to take the address from
  WriteFile(cfgPath, cfg.dump());

  ChildProcess agent({AgentBinary(), "-c", cfgPath}, dir.path());
  // Waits for an early line, since the success line used by the other tests must not appear in
  // this one.
  ASSERT_TRUE(agent.WaitForOutput("[INFO][config][LoadConfig] read config file:", seconds(60))) << agent.Stderr();
  const auto signalled = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  // This limit is longer than the 30 seconds allowed below, so a stop taking, say, 40 seconds is
  // still measured and fails on its duration.
  auto result = agent.Wait(seconds(60));
  // Without the stop the agent would wait for ZooKeeper for good; a loaded
  // machine may take seconds to run the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(30));
  EXPECT_EQ(result.exitStatus, 0);
  auto begin = result.err.find("[main] stop begin.Signal: terminated");
  auto ok = result.err.find("[main] stopping agent ok");
  ASSERT_NE(begin, std::string::npos) << result.err;
  ASSERT_NE(ok, std::string::npos) << result.err;
  EXPECT_LT(begin, ok);
  // Shows that the signal arrived before start-up was complete; otherwise the test would only
  // repeat the ordinary stop.
  EXPECT_EQ(result.out.find("[main] start agent success"), std::string::npos);
}

}  // namespace
}  // namespace agent::testing
