// The profiling routes: what this platform gives, 501 for what it cannot.

#include "http/pprof.h"

#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.h"
#include "support/subprocess.h"

namespace agent::http {
namespace {

using agent::testing::ProcessResult;
using agent::testing::RunProcess;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using testing::ApiParts;
using testing::ServedRoutes;

TEST(Pprof, TheIndexThreadsAndCommandLineAreServed) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  httplib::Client client = served.Client();

  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("profile"), std::string::npos);

  auto threads = client.Get("/debug/pprof/goroutine");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  std::smatch count;
  // The count must be on the very first line of the body, and the captured digits are compared
  // below.
  ASSERT_TRUE(std::regex_search(threads->body, count, std::regex(R"(^threads: (\d+)\n)"))) << threads->body;
  // While this thread waits in the client another one has to answer, so at least two exist.
  EXPECT_GE(std::stoi(count[1]), 2);
  // One line per thread, with this process's main thread among them.
  EXPECT_TRUE(std::regex_search(threads->body, std::regex("\n" + std::to_string(getpid()) + " \\S+ [A-Za-z]\n")))
      << threads->body;

  auto cmdline = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_NE(cmdline->body.find("test_http"), std::string::npos) << cmdline->body;
  // The kernel ends each argument in the process's cmdline with a NUL, so the route has to drop
  // the last one.
  EXPECT_NE(cmdline->body.back(), '\0');
}

TEST(Pprof, ProfilesThePlatformCannotGiveAre501) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  httplib::Client client = served.Client();
  // Each refusal must also carry a body, so that a person or tool asking for the profile gets more
  // than a bare status.
  for (const char* path : {"/debug/pprof/block", "/debug/pprof/threadcreate", "/debug/pprof/mutex",
                           "/debug/pprof/trace", "/debug/pprof/symbol", "/debug/pprof/heap"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 501) << path;
    EXPECT_FALSE(res->body.empty()) << path;
  }
  // The symbol route must give the same refusal to a POST as to a GET, not a 404 for an unknown
  // method.
  auto symbol = client.Post("/debug/pprof/symbol", "0x1234", "text/plain");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->status, 501);
}

TEST(Pprof, TheCpuProfileRunsForTheGivenSecondsOnTheHandedClock) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  auto res = served.Client().Get("/debug/pprof/profile?seconds=2");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(res->body.empty());
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The length is measured on parts.clock and not in real time: after seconds=2 it must read
  // exactly this value, so one second more or less on that clock would fail.
  EXPECT_EQ(parts.clock.WallSeconds(), 1'800'000'002);
}

TEST(Pprof, TheProfileLengthComesFromSecondsWithinBounds) {
  struct Case {
    const char* query;
    int64_t seconds;  // -1: refused
  };
  // No parameter at all means 30 seconds, and a number above 300 is cut to 300, as 301 shows. A
  // number too large for the integer type is refused instead of being cut, as are zero, negative
  // numbers, fractions, words and a parameter present but empty.
  for (const Case& c : {Case{"", 30}, Case{"seconds=5", 5}, Case{"seconds=300", 300}, Case{"seconds=301", 300},
                        Case{"seconds=99999999999999999999", -1}, Case{"seconds=0", -1}, Case{"seconds=-3", -1},
                        Case{"seconds=abc", -1}, Case{"seconds=", -1}, Case{"seconds=1.5", -1}}) {
    Request req;
    // The parameters are filled in from the query text directly, so the bounds are tested without
    // a server or a running profile.
    ParseQuery(c.query, req.params);
    Result<std::chrono::seconds> got = ProfileSeconds(req);
    if (c.seconds < 0) {
      EXPECT_FALSE(got.ok()) << c.query;
    } else {
      ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().message;
      EXPECT_EQ(got.value().count(), c.seconds) << c.query;
    }
  }
}

TEST(Pprof, ABadSecondsValueIsAnswered400) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  // The value that ProfileSeconds refuses must reach the caller as a client error, not fall back
  // to the default length.
  auto res = served.Client().Get("/debug/pprof/profile?seconds=soon");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(Pprof, TaskStatLinesGiveIdNameAndState) {
  struct Case {
    const char* line;
    bool ok;
    ThreadState expected;
  };
  // A thread name may itself contain spaces and parentheses, so it runs from the first "(" to the
  // last ")": "77 (grpc (poll) x) R 1" gives the name "grpc (poll) x" and the state R. An empty
  // name is allowed; a missing id or a missing state is not.
  const Case cases[] = {
      {"1234 (agent) S 1 2 3", true, {"1234", "agent", "S"}},
      {"77 (grpc (poll) x) R 1", true, {"77", "grpc (poll) x", "R"}},
      {"5 () D", true, {"5", "", "D"}},
      {"no name here", false, {}},
      {"12 (agent)", false, {}},
      {"(agent) S", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    Result<ThreadState> got = ParseTaskStat(c.line);
    // This has to stop the test on a mismatch, because the value is read below only on the word of
    // c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(got.value().tid, c.expected.tid) << c.line;
      EXPECT_EQ(got.value().name, c.expected.name) << c.line;
      EXPECT_EQ(got.value().state, c.expected.state) << c.line;
    }
  }
}

TEST(Pprof, AThreadProfileOfAnUnreadableProcIsAnError) {
  TempDir dir;
  // An empty directory has no thread entries to read, and that must come back as an error and not
  // as a profile of zero threads.
  EXPECT_FALSE(ThreadProfile(dir.path()).ok());
}

}  // namespace
}  // namespace agent::http
