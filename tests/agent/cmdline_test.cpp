/*
 * Feeds lists of command-line words to ParseCommandLine and compares the outcome and the options
 * it returns, then checks DefaultConfigPath, Usage and FormatStartTime against fixed texts. The
 * option tables share one loop: a row's words are joined into a trace label, the row is parsed,
 * and option fields are compared only where the row expects kRun. The caller passes in the default
 * configuration path, so the tests need no file on disk.
 */
#include "agent/cmdline.h"

#include <gtest/gtest.h>

#include "agent/start_marker.h"

namespace agent {
namespace {

// One row of the flag table. In rows that expect kHelp or kError, config and version are filler,
// as the loop does not read them.
struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string config;
  bool version;
};

// One dash or two mean the same, and a value may follow as the next word or after "=". "--" and a
// lone "-" both end the options without an error, so the "-v" behind them leaves version false. A
// third dash, an empty name before "=" and a text option with no word left are errors.
TEST(CommandLineTest, FlagSemantics) {
  const std::string def = "/opt/agent/etc/cfg.json";
  const ParseCase cases[] = {
      {{}, ParseOutcome::kRun, def, false},
      {{"-c", "a.json"}, ParseOutcome::kRun, "a.json", false},
      {{"--c", "a.json"}, ParseOutcome::kRun, "a.json", false},
      {{"-c=a.json"}, ParseOutcome::kRun, "a.json", false},
      {{"--c=a.json", "-v"}, ParseOutcome::kRun, "a.json", true},
      {{"-v"}, ParseOutcome::kRun, def, true},
      {{"-v=false"}, ParseOutcome::kRun, def, false},
      {{"-c", "-v"}, ParseOutcome::kRun, "-v", false},  // a text option takes the next word whatever it is
      {{"run", "-v"}, ParseOutcome::kRun, def, false},  // parsing stops at the first non-option
      {{"--", "-v"}, ParseOutcome::kRun, def, false},
      {{"-", "-v"}, ParseOutcome::kRun, def, false},
      {{"-h"}, ParseOutcome::kHelp, def, false},
      {{"-help"}, ParseOutcome::kHelp, def, false},
      {{"--help"}, ParseOutcome::kHelp, def, false},
      {{"-x"}, ParseOutcome::kError, def, false},
      {{"-c"}, ParseOutcome::kError, def, false},
      {{"-v=maybe"}, ParseOutcome::kError, def, false},
      {{"---c", "x"}, ParseOutcome::kError, def, false},
      {{"-=x"}, ParseOutcome::kError, def, false},
  };
  for (const auto& c : cases) {
    std::string label;
    // The row without arguments gives an empty label, so a failure there shows a blank trace.
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto parsed = ParseCommandLine(c.args, def);
    EXPECT_EQ(parsed.outcome, c.outcome);
    if (c.outcome == ParseOutcome::kRun) {
      EXPECT_EQ(parsed.options.configPath, c.config);
      EXPECT_EQ(parsed.options.version, c.version);
    }
  }
}

// -v keeps printing the bare version; -V and --version ask for the build's
// details.
TEST(CommandLineTest, VersionFlags) {
  // The two fields are independent and letter case decides between them: "-v" sets version alone,
  // "-V" sets buildInfo alone. "--versions" is refused, so a name must match in full.
  const struct {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool version;
    bool buildInfo;
  } cases[] = {
      {{"-v"}, ParseOutcome::kRun, true, false},
      {{"-V"}, ParseOutcome::kRun, false, true},
      {{"--V"}, ParseOutcome::kRun, false, true},
      {{"--version"}, ParseOutcome::kRun, false, true},
      {{"-version"}, ParseOutcome::kRun, false, true},
      {{"--version=false"}, ParseOutcome::kRun, false, false},
      {{"-c", "x.json", "-V"}, ParseOutcome::kRun, false, true},
      {{"--versions"}, ParseOutcome::kError, false, false},
      {{"--version", "extra"}, ParseOutcome::kRun, false, true},
      {{"-V=sometimes"}, ParseOutcome::kError, false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto parsed = ParseCommandLine(c.args, "/d/etc/cfg.json");
    EXPECT_EQ(parsed.outcome, c.outcome);
    // The configuration path is not compared here, so the "-c x.json -V" row shows just that
    // options after a text value are still read.
    if (c.outcome == ParseOutcome::kRun) {
      EXPECT_EQ(parsed.options.version, c.version);
      EXPECT_EQ(parsed.options.buildInfo, c.buildInfo);
    }
  }
}

TEST(CommandLineTest, UploadModeFlags) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool upload;
    std::string data;
  };
  // An empty word counts as a value: "-d" followed by "" parses, while "-d" as the last word is an
  // error.
  const Case cases[] = {
      {{}, ParseOutcome::kRun, false, ""},
      {{"-u", "-d", "[{\"Metric\":\"a\"}]"}, ParseOutcome::kRun, true, "[{\"Metric\":\"a\"}]"},
      {{"--u", "--d=x=y"}, ParseOutcome::kRun, true, "x=y"},  // only the first "=" separates
      {{"-d", "-u"}, ParseOutcome::kRun, false, "-u"},        // a text option takes the next word
      {{"-u=false", "-d", ""}, ParseOutcome::kRun, false, ""},
      {{"-u", "data"}, ParseOutcome::kRun, true, ""},  // a bare word ends the options
      {{"-u", "-d"}, ParseOutcome::kError, false, ""},
      {{"-u=yes"}, ParseOutcome::kError, false, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto parsed = ParseCommandLine(c.args, "cfg.json");
    EXPECT_EQ(parsed.outcome, c.outcome);
    if (c.outcome == ParseOutcome::kRun) {
      EXPECT_EQ(parsed.options.upload, c.upload);
      EXPECT_EQ(parsed.options.data, c.data);
    }
  }
}

TEST(CommandLineTest, CheckAndOnceFlags) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool check;
    bool once;
  };
  // "-onc" and "-o" are errors, so a shortened name does not select "-once". A boolean takes "1"
  // and "true" after "=", but not "maybe".
  const Case cases[] = {
      {{}, ParseOutcome::kRun, false, false},
      {{"-t", "-c", "a.json"}, ParseOutcome::kRun, true, false},
      {{"--once"}, ParseOutcome::kRun, false, true},
      {{"-once=true", "-t=false"}, ParseOutcome::kRun, false, true},
      {{"-t=1", "-once"}, ParseOutcome::kRun, true, true},
      {{"-t", "x.json"}, ParseOutcome::kRun, true, false},  // a boolean takes no separate value
      {{"-t=maybe"}, ParseOutcome::kError, false, false},
      {{"-onc"}, ParseOutcome::kError, false, false},
      {{"-o"}, ParseOutcome::kError, false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto parsed = ParseCommandLine(c.args, "cfg.json");
    EXPECT_EQ(parsed.outcome, c.outcome);
    if (c.outcome == ParseOutcome::kRun) {
      EXPECT_EQ(parsed.options.check, c.check);
      EXPECT_EQ(parsed.options.once, c.once);
    }
  }
}

TEST(CommandLineTest, UnknownFlagNamesIt) {
  auto parsed = ParseCommandLine({"-nope"}, "x");
  EXPECT_EQ(parsed.error, "flag provided but not defined: -nope");
}

// The rows fit dropping the last two parts of the program path as typed and resolving the rest
// against cwd: "../agent/bin/agent" leaves "../agent", which from "/srv/x" is "/srv/agent".
// "./agent" has no second part to drop, so cwd itself is the base. An empty cwd leaves the result
// relative.
TEST(CommandLineTest, DefaultConfigPath) {
  struct Case {
    std::string program, cwd, expected;
  } cases[] = {
      {"/usr/local/agent/bin/agent", "/tmp", "/usr/local/agent/etc/cfg.json"},
      {"./agent", "/home/ops/agent/bin", "/home/ops/agent/bin/etc/cfg.json"},
      {"agent", "/srv", "/srv/etc/cfg.json"},
      {"bin/agent", "/srv/agent", "/srv/agent/etc/cfg.json"},
      {"../agent/bin/agent", "/srv/x", "/srv/agent/etc/cfg.json"},
      {"agent", "", "etc/cfg.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultConfigPath(c.program, c.cwd), c.expected) << c.program;
  }
}

// One-letter booleans have their description after a tab on the same line; "-d string" and "-once"
// have it on an indented line below.
TEST(CommandLineTest, UsageListsOptionsWithDefaults) {
  std::string usage = Usage("agent", "/a/etc/cfg.json");
  EXPECT_NE(usage.find("configuration file, json format (default \"/a/etc/cfg.json\")"), std::string::npos);
  EXPECT_NE(usage.find("  -v\tshow version\n"), std::string::npos);
  EXPECT_NE(usage.find("  -V\tshow version, commit, build date and compiler (also --version)\n"), std::string::npos);
  EXPECT_NE(usage.find("  -u\tupload data"), std::string::npos);
  EXPECT_NE(usage.find("  -d string\n    \tpost data\n"), std::string::npos);
  EXPECT_NE(usage.find("  -t\tcheck the configuration and exit\n"), std::string::npos);
  EXPECT_NE(usage.find("  -once\n    \trun every collector group once"), std::string::npos);
}

TEST(StartMarkerTest, TimeFormat) {
  // The expected texts contain "+0000 UTC", so the zone is fixed first; tzset makes the C library
  // read the new TZ. The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  auto base = system_clock::time_point(seconds(1765773000));  // 2025-12-15 04:30:00 UTC
  // The wall-clock fraction loses its trailing zeros, so 123456000 ns prints as ".123456" and zero
  // prints no fraction at all. The "m=+" part keeps nine digits: 1500 ms is "1.500000000".
  EXPECT_EQ(FormatStartTime(base + nanoseconds(123456000), milliseconds(1500)),
            "2025-12-15 04:30:00.123456 +0000 UTC m=+1.500000000");
  EXPECT_EQ(FormatStartTime(base, nanoseconds(42)), "2025-12-15 04:30:00 +0000 UTC m=+0.000000042");
  EXPECT_EQ(FormatStartTime(base + nanoseconds(1), seconds(0)),
            "2025-12-15 04:30:00.000000001 +0000 UTC m=+0.000000000");
}

}  // namespace
}  // namespace agent
