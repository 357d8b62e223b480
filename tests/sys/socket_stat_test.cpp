/*
 * Checks how TCP sockets are counted by state from the output of a shell command. The parser gets
 * literal text, the default command runs on the host, and SocketStatSummaryWith runs commands
 * chosen to hang or fail. A time-out keeps the lines that had arrived, whereas a failing exit
 * status discards them; both are logged as errors.
 */
#include "sys/socket_stat.h"

#include <gtest/gtest.h>

#include "support/log_reader.h"

namespace agent::sys {
namespace {

using agent::testing::LogReader;
using std::chrono::milliseconds;

// A bad line costs only itself: after "ESTAB many" the TIME-WAIT line still gives 5.
TEST(ParseSocketStatSummary, CountsTheThreeStatesAndSeedsThemWithZero) {
  struct Case {
    const char* out;
    double estab, timeWait, closeWait;
  } cases[] = {
      {"LISTEN 4\nESTAB 12\nTIME-WAIT 3\n", 12, 3, 0},
      {"CLOSE-WAIT 2\nESTAB 1", 1, 0, 2},
      {"", 0, 0, 0},
      {"ESTAB many\nTIME-WAIT 5\n", 0, 5, 0},  // not a number reads as 0
      {"ESTAB\nCLOSE-WAIT 7\n", 0, 0, 7},      // no count: line ignored
      {"SYN-SENT 1\nFIN-WAIT-1 2\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    SocketStates states = ParseSocketStatSummary(c.out);
    EXPECT_EQ(states["ESTAB"], c.estab);
    EXPECT_EQ(states["TIME-WAIT"], c.timeWait);
    EXPECT_EQ(states["CLOSE-WAIT"], c.closeWait);
  }
}

TEST(SocketStatSummary, RunsThePipelineOnThisHost) {
  Result<SocketStates> states = SocketStatSummary();
  ASSERT_TRUE(states.ok()) << states.error().message;
  // count() proves that the key is there even when the host has no such socket; operator[] would
  // insert a missing key and hide its absence.
  EXPECT_EQ(states.value().count("ESTAB"), 1u);
  EXPECT_EQ(states.value().count("TIME-WAIT"), 1u);
  EXPECT_EQ(states.value().count("CLOSE-WAIT"), 1u);
}

TEST(SocketStatSummary, HangingCommandIsKilledAndWhatArrivedCounts) {
  LogReader logs;
  // The sleep far outlasts the 300 ms limit, so the call must cut the command off after ESTAB 7
  // was printed.
  const std::string cmd = "printf 'ESTAB 7\\n'; sleep 30";
  Result<SocketStates> states = SocketStatSummaryWith(cmd, milliseconds(300));
  ASSERT_TRUE(states.ok()) << states.error().message;
  EXPECT_EQ(states.value()["ESTAB"], 7);
  EXPECT_EQ(states.value()["CLOSE-WAIT"], 0);
  EXPECT_TRUE(logs.Contains("[ERROR][sys][SocketStatSummary] exec cmd:" + cmd + " timeout, killed"));
}

TEST(SocketStatSummary, FailingCommandIsAnError) {
  // The first command prints a usable count before it fails, and that count must not be returned.
  // In the second, 127 is the shell's status for a command it can't find.
  const struct {
    std::string cmd;
    const char* error;
  } cases[] = {
      {"echo ESTAB 1; exit 2", "exit status 2"},
      // A host without ss: awk alone would end well and give zeros.
      {std::string(kSocketStatCmd).replace(0, 2, "no-such-ss"), "exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    LogReader logs;
    Result<SocketStates> states = SocketStatSummaryWith(c.cmd, milliseconds(3000));
    ASSERT_FALSE(states.ok());
    EXPECT_EQ(states.error().message, c.error);
    EXPECT_TRUE(logs.Contains("[ERROR][sys][SocketStatSummary] exec cmd:" + c.cmd + " failed, error:" + c.error))
        << logs.Text();
  }
}

}  // namespace
}  // namespace agent::sys
