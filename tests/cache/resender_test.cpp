/*
 * Runs a Resender over real spill files, with a fake clock, scripted clusters and recorded pauses.
 * A test writes files of one JSON line per value, named by their creation second. Pass lists a
 * directory through getFileNameArr, which also removes expired files, then reads the eligible ones
 * newest first, sends them in chunks of at most 1000 values and deletes each file once it is
 * delivered. Some tests call the listing, the reading or the sending directly to look at one step
 * alone. Counters and the log run on through a test, so tests with several cases compare
 * differences.
 */
#include "cache/resender.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>

#include "cache/spill_writer.h"
#include "cache/undecodable_lines.h"
#include "delivery_fixture.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"
#include "support/log_reader.h"

namespace agent::cache::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ResenderTest : public DeliveryTest {
 protected:
  ResenderTest() : states_(clock_), resender_(env_, states_, latest_) {
    std::filesystem::create_directories(dataDir());
    std::filesystem::create_directories(grayDir());
  }

  // A spill file of `batch` in `dir`, created `age` seconds ago.
  std::string spillFile(const std::string& dir, int64_t age, const Batch& batch) {
    std::string content;
    for (const auto& v : batch) {
      proto::AppendJson(*v, content);
      content.push_back('\n');
    }
    // The age of a file rests on this name, not on its modification time: at wall second 5000 an
    // age of 100 gives the name 4900. That is how a file written just now can already be expired.
    std::string path = dir + "/" + std::to_string(clock_.WallSeconds() - age);
    WriteFile(path, content);
    return path;
  }

  static std::vector<std::string> metricsOf(const std::vector<MetricValue>& values) {
    std::vector<std::string> names;
    for (const auto& v : values) {
      names.push_back(v.metric());
    }
    return names;
  }

  // Tests lock and unlock names in this map to play a spill writer at work. It has to stand before
  // resender_, as members are constructed in this order and the resender's constructor is given
  // both this map and latest_.
  FileStateMap states_;
  std::atomic<int64_t> latest_{0};
  Resender resender_;
};

TEST_F(ResenderTest, AFileOf2500ValuesGoesOutAs1000And1000And500ThenIsDeleted) {
  std::string path = spillFile(dataDir(), 100, Values(2500));
  resender_.Pass(dataDir(), Direction::kPrimary);

  EXPECT_EQ(primary_.Sizes(), (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(primary_.Delivered().size(), 2500u);
  EXPECT_EQ(primary_.Delivered()[2499].SerializeAsString(), Values(2500)[2499]->SerializeAsString());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Up to 32 s after each full chunk, then up to 32 s and 999 ms after the file.
  EXPECT_EQ(Pauses(),
            (std::vector<std::chrono::nanoseconds>{seconds(32), seconds(32), seconds(32), milliseconds(999)}));
  // The bounds are exclusive: 33 gives at most 32 seconds and 1000 at most 999 milliseconds, and
  // the fixture's draw returns the largest value. Two draws belong to the two full chunks, the
  // last two to the end of the file.
  EXPECT_EQ(RandArgs(), (std::vector<int>{33, 33, 33, 1000}));
  EXPECT_EQ(latest_.load(), kStartSecond - 100) << "noted at the start of the pass";
}

TEST_F(ResenderTest, AFileThatAWriteReachedWhileItWasReadIsKeptForTheNextPass) {
  std::string path = spillFile(dataDir(), 100, Values(3));
  const std::string name = path.substr(path.rfind('/') + 1);
  states_.ModifyFileState(name, FileOperate::Lock);  // a spill began after the listing
  // Called directly because a listing would leave a locked file out; here the lock has to be
  // noticed by the reading itself, before it deletes the file. Deleting it would lose what the
  // writer is still adding.
  EXPECT_EQ(resender_.ReadThroughBuff(path, Direction::kPrimary), FileResult::kKept);
  EXPECT_TRUE(std::filesystem::exists(path));

  states_.ModifyFileState(name, FileOperate::UnLock);
  EXPECT_EQ(resender_.ReadThroughBuff(path, Direction::kPrimary), FileResult::kDelivered);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ResenderTest, AnEmptyFileIsDeletedAfterItsEmptyDelivery) {
  std::string path = spillFile(dataDir(), 100, {});
  resender_.Pass(dataDir(), Direction::kPrimary);
  // A file without values still makes one send of size 0, and only its success leads to the
  // deletion.
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{0});
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ResenderTest, ABadLineIsCountedOnceAndTheOthersGoThroughEvenVeryLongOnes) {
  Batch batch = Values(2);
  // The long value stands between two undecodable lines, so the reader has to join one line from
  // several reads and then find the start of the next line again.
  auto longValue = Value("long", 1, kStartSecond);
  longValue->set_tags(std::string(3 * Resender::kReadBufferSize, 't'));  // beyond several reads
  std::string content;
  proto::AppendJson(*batch[0], content);
  content += "\nnot json\n";
  proto::AppendJson(*longValue, content);
  content += "\n\n";  // the empty line a value without JSON form leaves
  proto::AppendJson(*batch[1], content);
  content += "\n";
  std::string path = dataDir() + "/" + std::to_string(kStartSecond - 100);
  WriteFile(path, content);

  const int64_t before = stats_.UnmarshalFailedNum.load();
  EXPECT_EQ(resender_.ReadThroughBuff(path, Direction::kPrimary), FileResult::kDelivered);
  EXPECT_EQ(stats_.UnmarshalFailedNum.load() - before, 2) << "the bad line and the empty line";
  ASSERT_EQ(primary_.Delivered().size(), 3u);
  EXPECT_EQ(primary_.Delivered()[1].tags(), longValue->tags());
  EXPECT_NE(log_.Text().find("[receiver][ReadThroughBuff] unmarshal failed, content: not json, err="),
            std::string::npos);
}

TEST_F(ResenderTest, ListingDropsExpiredFilesAndOffersOnlyOldEnoughIdleOnes) {
  const int64_t now = clock_.WallSeconds();
  std::string expired = spillFile(dataDir(), 3601, Values(1));
  spillFile(dataDir(), 3600, Values(1));  // exactly the retention time: kept
  spillFile(dataDir(), 61, Values(1));
  spillFile(dataDir(), 60, Values(1));  // exactly the split time: may still take appends
  spillFile(dataDir(), 90, Values(1));
  states_.ModifyFileState(std::to_string(now - 90), FileOperate::Lock);
  std::filesystem::create_directories(dataDir() + "/lost+found");

  // Of the five ages, 3601 is past the retention time and removed, 60 is not yet older than the
  // split time, and 90 is locked by a writer. That leaves 3600 and 61, listed oldest first
  // although Pass sends the newest first.
  EXPECT_EQ(resender_.getFileNameArr(now, dataDir(), Direction::kPrimary),
            (std::vector<int64_t>{now - 3600, now - 61}));
  EXPECT_FALSE(std::filesystem::exists(expired));
  EXPECT_TRUE(std::filesystem::exists(dataDir() + "/lost+found"));
  // The files aged 3600, 61, 60 and 90 and the directory lost+found, which is neither offered nor
  // removed.
  EXPECT_EQ(Entries(dataDir()).size(), 5u);
  EXPECT_TRUE(resender_.getFileNameArr(now, tmp_ / "missing", Direction::kPrimary).empty());
}

TEST_F(ResenderTest, RetentionShorterThanSplitTimeNeverDeletesAFileUnderItsWriter) {
  Configure([](config::GlobalConfig& cfg) {
    // With 30 and 60 seconds a file can outlive its retention time while it may still take
    // appends. Age 45 is such a file and stays, age 200 stays because it is locked, and only age
    // 100, past both limits and idle, is deleted.
    cfg.resend->retentiontime = 30;
    cfg.resend->splittime = 60;
  });
  const int64_t now = clock_.WallSeconds();
  std::string young = spillFile(dataDir(), 45, Values(1));
  std::string writing = spillFile(dataDir(), 200, Values(1));
  std::string old = spillFile(dataDir(), 100, Values(1));
  states_.ModifyFileState(std::to_string(now - 200), FileOperate::Lock);

  EXPECT_TRUE(resender_.getFileNameArr(now, dataDir(), Direction::kPrimary).empty());
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(writing));
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(ResenderTest, NewestFirstAndAFailingNewerFileLeavesTheOlderOneUntouched) {
  std::string older = spillFile(dataDir(), 300, Values(3, "older"));
  std::string newer = spillFile(dataDir(), 200, Values(2, "newer"));
  // The primary cluster is down; after a while a newer spill file shows up,
  // which ends the persistent retry and the pass.
  int calls = 0;
  std::string newest;
  env_.update = [&](const Batch& values, int attempt) -> Status {
    for (const auto& v : values) {
      // Searching backwards from position 0 can match only there, so this tests for a prefix. A
      // name from the newest file, such as "newest.0", would fail it too.
      EXPECT_EQ(v->metric().rfind("newer", 0), 0u) << "only the newest file is tried";
    }
    // The fifth call writes the file while its own send is still under way. One more call follows
    // before the pass gives up, which makes the six counted below.
    if (++calls == 5) {
      newest = spillFile(dataDir(), 100, Values(1, "newest"));
    }
    return Error{"down"};
  };
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(calls, 6) << "three attempts, then persistent retries until the newest file changed";
  EXPECT_TRUE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(newer));
  EXPECT_EQ(retryNum_.load(), 4);

  // The cluster is back: the next pass delivers newest first.
  env_.update = [this](const Batch& values, int attempt) { return primary_.Call(values, attempt); };
  resender_.Pass(dataDir(), Direction::kPrimary);
  // Files go out newest first, but the values within one file keep the order of their lines.
  EXPECT_EQ(metricsOf(primary_.Delivered()),
            (std::vector<std::string>{"newest.0", "newer.0", "newer.1", "older.0", "older.1", "older.2"}));
  EXPECT_TRUE(Entries(dataDir()).empty());
}

TEST_F(ResenderTest, AfterAPersistentRetrySucceedsTheNextChunkStartsEmpty) {
  spillFile(dataDir(), 100, Values(1500));
  primary_.Script({false, false, false, false, true});  // chunk 1: three attempts, one failed retry, then through
  resender_.Pass(dataDir(), Direction::kPrimary);
  // The first chunk is sent five times and only the fifth send succeeds. Were its values still
  // held after that late success, the next send would carry them again, 1500 values instead of
  // 500.
  EXPECT_EQ(primary_.Sizes(), (std::vector<std::size_t>{1000, 1000, 1000, 1000, 1000, 500}));
  auto delivered = metricsOf(primary_.Delivered());
  ASSERT_EQ(delivered.size(), 1500u);
  std::set<std::string> unique(delivered.begin(), delivered.end());
  EXPECT_EQ(unique.size(), 1500u) << "no value delivered twice";
  EXPECT_TRUE(Entries(dataDir()).empty());
}

TEST_F(ResenderTest, ValuesASenderKeepsAreNeverDecodedIntoAgain) {
  // Values of a delivered chunk are reused for the next one unless someone
  // else still holds them, as a sender that queues what it is handed does.
  const Batch values = Values(2500);
  spillFile(dataDir(), 100, values);
  Batch kept;
  env_.update = [&](const Batch& chunk, int) {
    // Copying the pointers of the first half of each chunk keeps those values shared after the
    // send returns, while the other half becomes free for reuse. Chunks of 1000, 1000 and 500
    // leave 500, 500 and 250 kept values.
    kept.insert(kept.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2));
    for (const auto& v : chunk) {
      primary_.Call({v}, 0);
    }
    return Status{};
  };
  resender_.Pass(dataDir(), Direction::kPrimary);

  ASSERT_EQ(kept.size(), 500u + 500u + 250u);
  const std::vector<MetricValue> delivered = primary_.Delivered();
  ASSERT_EQ(delivered.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(delivered[i].SerializeAsString(), values[i]->SerializeAsString()) << "value " << i;
  }
  std::size_t k = 0;
  // Maps the kept values back to their place in the file: kept 0 to 499 are values 0 to 499, kept
  // 500 to 999 are values 1000 to 1499, and kept 1000 to 1249 are values 2000 to 2249. A kept
  // value that was decoded into again would show the content of a later chunk.
  for (std::size_t start : {0u, 1000u, 2000u}) {
    for (std::size_t i = start; i < start + (start == 2000u ? 250u : 500u); ++i, ++k) {
      ASSERT_EQ(kept[k]->SerializeAsString(), values[i]->SerializeAsString()) << "kept value " << k;
    }
  }
}

TEST_F(ResenderTest, ThreeFailedAttemptsPauseUpTo4And29SecondsAndCountTwoRetries) {
  primary_.SetDefault(false);
  EXPECT_FALSE(resender_.sendData(Values(1), Direction::kPrimary));
  EXPECT_EQ(primary_.Attempts(), (std::vector<int>{0, 1, 2}));
  // The pauses lie between the attempts, so three attempts make two of them and none follows the
  // last failure.
  EXPECT_EQ(Pauses(), (std::vector<std::chrono::nanoseconds>{seconds(4), seconds(29)}));
  EXPECT_EQ(retryNum_.load(), 2);
  EXPECT_EQ(grayRetryNum_.load(), 0);
  EXPECT_NE(log_.Text().find("[cache][sendData] Filled point sender to transfer failed, retry 2 ()"),
            std::string::npos);
}

TEST_F(ResenderTest, TheClusterFollowsTheDirectoryNotTheWordGrayInItsPath) {
  // The path contains "gray" on purpose. The cluster has to come from the Direction argument
  // alone, or these two values would reach the wrong one.
  const std::string primaryWithGray = tmp_ / "graylog-data";
  std::filesystem::create_directories(primaryWithGray);
  spillFile(primaryWithGray, 100, Values(2));
  resender_.Pass(primaryWithGray, Direction::kPrimary);
  EXPECT_EQ(primary_.Calls(), 1u);
  EXPECT_EQ(gray_.Calls(), 0u);

  spillFile(grayDir(), 100, Values(3));
  // One scripted failure, after which the default success applies: the same three values are sent
  // twice, and the retry is counted for the gray cluster only.
  gray_.Script({false});
  resender_.Pass(grayDir(), Direction::kGray);
  EXPECT_EQ(gray_.Sizes(), (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(grayRetryNum_.load(), 1);
  EXPECT_EQ(primary_.Calls(), 1u);
  EXPECT_TRUE(Entries(grayDir()).empty());
  EXPECT_NE(log_.Text().find("Filled point sender to transfer failed, retry 0 (gray)"), std::string::npos);
}

// Moves the directory's modification time by `seconds` from now: a minute
// back is a directory nothing touched lately.
void StampDir(const std::string& dir, int seconds) {
  // Real time and not the fake clock, because the file system stamps directories with real time.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// A directory changed less than two seconds ago is listed at every pass, so a test that expects a
// skipped listing has to call this after its last write there. Adding or removing an entry renews
// the stamp.
void SettleDir(const std::string& dir) { StampDir(dir, -60); }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each match begins, so overlapping matches count as
  // well: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A pass that found nothing to send lets the next ones skip the listing until
// something may have changed; each listing logs the foreign entry once.
TEST_F(ResenderTest, APassThatFoundNothingIsNotRepeatedUntilSomethingChanges) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool listedAgain;
    // The pass after the change goes to another directory first.
    bool otherDirFirst = false;
  };
  // The cases run in order on one clock and one configuration, so the added second and the split
  // time of 30 stay in force for those that follow. The file aged 10 seconds is too young under
  // either split time.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a second later", [this] { clock_.Advance(seconds(1)); }, false},
      {"a spill write in the process",
       [this] {
         // The name is idle again after the two calls and no file called "1" exists, so only the
         // state map can tell the resender that a write took place.
         states_.ModifyFileState("1", FileOperate::Lock);
         states_.ModifyFileState("1", FileOperate::UnLock);
       },
       true},
      {"a file from elsewhere",
       [this] {
         WriteFile(dataDir() + "/" + std::to_string(kStartSecond - 5), "");
         // The directory is settled again, yet its stamp differs from the one the first pass saw,
         // since the 60 seconds now count back from a later moment. Left unsettled, the fresh
         // stamp alone would bring about the listing.
         SettleDir(dataDir());
       },
       true},
      {"a new split time", [this] { Configure([](config::GlobalConfig& c) { c.resend->splittime = 30; }); }, true},
      {"another directory", [] {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataDir());
    std::filesystem::create_directories(dataDir());
    WriteFile(dataDir() + "/notes", "");
    spillFile(dataDir(), 10, Values(1));  // too young to be sent
    SettleDir(dataDir());
    // A new Resender for each case, so that nothing remembered from the case before can cause or
    // prevent a listing.
    Resender resender(env_, states_, latest_);
    resender.Pass(dataDir(), Direction::kPrimary);
    const std::size_t before = Count(log_.Text(), "Invalid file Name: notes");
    c.change();
    if (c.otherDirFirst) {
      resender.Pass(grayDir(), Direction::kPrimary);
    }
    resender.Pass(dataDir(), Direction::kPrimary);
    EXPECT_EQ(Count(log_.Text(), "Invalid file Name: notes") - before, c.listedAgain ? 1u : 0u);
    EXPECT_EQ(primary_.Calls(), 0u);
  }
}

TEST_F(ResenderTest, AQuietDirectoryIsListedAgainTheSecondAFileBecomesEligible) {
  spillFile(dataDir(), 50, Values(2));  // eligible 11 seconds from now
  SettleDir(dataDir());
  // These ten passes see the file at ages 50 to 59, the one after the loop at 60 and the last at
  // 61. Nothing touches the directory meanwhile, so only the passing of time can bring about the
  // listing that finds the file.
  for (int second = 0; second < 10; ++second) {
    resender_.Pass(dataDir(), Direction::kPrimary);
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(primary_.Calls(), 0u);
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Calls(), 0u) << "60 seconds old: not yet older than the split time";
  clock_.Advance(seconds(1));
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{2});
}

TEST_F(ResenderTest, ADirectoryWhoseStampIsNotTwoSecondsOldIsListedAtEveryPass) {
  WriteFile(dataDir() + "/notes", "");
  StampDir(dataDir(), 60);  // however slow the test runs, never two seconds old
  const std::size_t before = Count(log_.Text(), "Invalid file Name: notes");
  resender_.Pass(dataDir(), Direction::kPrimary);
  resender_.Pass(dataDir(), Direction::kPrimary);
  // Nothing changes between the two passes, and still each of them logs the foreign entry.
  EXPECT_EQ(Count(log_.Text(), "Invalid file Name: notes") - before, 2u);
}

TEST_F(ResenderTest, AStoppingAgentEndsThePassAndKeepsTheFile) {
  std::string path = spillFile(dataDir(), 100, Values(1200));
  env_.update = [&](const Batch& values, int attempt) -> Status {
    // The stop arrives while the first 1000 of the 1200 values are being sent, and that send
    // succeeds. The file has to stay all the same, because it still holds values that were not
    // sent.
    pauser_.Stop();
    return {};
  };
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_TRUE(std::filesystem::exists(path));
  const std::size_t calls = primary_.Calls();
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Calls(), calls) << "a stopped agent's pass sends nothing";
}

// Expiry: whatever a file that outlived the retention time held is counted
// for its own cluster and logged once, with the file's name and its lines.
TEST_F(ResenderTest, AnExpiredFileIsCountedForItsClusterAndLoggedOnceWithItsLines) {
  struct Case {
    const char* name;
    std::string content;
    int64_t lines;
    Direction direct;
  };
  // A line counts whether or not it can be decoded. The second case has two line ends and a rest
  // without one, which makes three; an empty file has none.
  const Case cases[] = {
      {"three values", "{\"Metric\":\"a\"}\n{\"Metric\":\"b\"}\n{\"Metric\":\"c\"}\n", 3, Direction::kPrimary},
      {"an empty line and a torn last line", "{\"Metric\":\"a\"}\n\n{\"Metr", 3, Direction::kPrimary},
      {"an empty file", "", 0, Direction::kPrimary},
      {"gray", "{\"Metric\":\"a\"}\n{\"Metric\":\"b\"}\n", 2, Direction::kGray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.direct == Direction::kGray ? grayDir() : dataDir();
    const int64_t now = clock_.WallSeconds();
    const std::string path = dir + "/" + std::to_string(now - 3601);
    WriteFile(path, c.content);
    const int64_t primaryBefore = stats_.SpillExpiredNum.load();
    const int64_t grayBefore = stats_.SpillExpiredGrayNum.load();
    // The first two cases share path and line count, so their log lines are identical. A reader of
    // its own for each case keeps them apart.
    agent::testing::LogReader log;

    EXPECT_TRUE(resender_.getFileNameArr(now, dir, c.direct).empty());
    // The second listing no longer finds the file, so neither the counters nor the log may move
    // again.
    resender_.getFileNameArr(now, dir, c.direct);
    EXPECT_FALSE(std::filesystem::exists(path));
    const bool gray = c.direct == Direction::kGray;
    EXPECT_EQ(stats_.SpillExpiredNum.load() - primaryBefore, gray ? 0 : c.lines);
    EXPECT_EQ(stats_.SpillExpiredGrayNum.load() - grayBefore, gray ? c.lines : 0);
    EXPECT_EQ(log.Count("[cache][getFileNameArr] " + path + " outlived the retention time: removed unsent with " +
                        std::to_string(c.lines) + " lines\n"),
              1)
        << log.Text();
  }
}

TEST_F(ResenderTest, AClockStepOfADayExpiresEveryFileAndCountsEachValue) {
  spillFile(dataDir(), 100, Values(1200));
  spillFile(dataDir(), 200, Values(25));
  // The files become 86500 and 86600 seconds old, far beyond the retention time, before any pass
  // has seen them. All 1200 + 25 values are therefore counted as expired and none is sent.
  clock_.Advance(std::chrono::hours(24));
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Calls(), 0u);
  EXPECT_TRUE(Entries(dataDir()).empty());
  EXPECT_EQ(stats_.SpillExpiredNum.load(), 1225);
}

// A spill file made unreadable in a way that holds for root as well: where
// the test may mount, a socket (which cannot be opened) or the test's own
// memory file (whose first page cannot be read) is mounted over the file;
// elsewhere the file's mode forbids reading, which holds for other users.
class Unreadable {
 public:
  // The two kinds fail at different steps: the first already when the file is opened, the second
  // only at the read after a successful open.
  enum class Kind { kCannotOpen, kCannotRead };

  // Why the file at `path` could not be made unreadable, if it could not.
  std::optional<std::string> Make(const std::string& path, Kind kind) {
    path_ = path;
    // Mode bits do not hold root back, so chmod serves other users only, and it can forbid the
    // opening but not bring about a read error.
    if (::geteuid() != 0) {
      if (kind == Kind::kCannotRead) {
        return "a read error needs a mount, which needs root";
      }
      chmodded_ = ::chmod(path.c_str(), 0) == 0;
      return chmodded_ ? std::nullopt : std::optional<std::string>(std::strerror(errno));
    }
    std::string source = "/proc/self/mem";
    if (kind == Kind::kCannotOpen) {
      // The socket is created beside the spill file and stays there after Undo, so a directory
      // listing shows one entry more.
      source = path + ".socket";
      socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The copy stops one byte short of the zeroed array, so the path always ends in a null byte.
      // A path that is too long is cut, the socket then gets another name, and the mount below
      // fails and reports why.
      std::strncpy(address.sun_path, source.c_str(), sizeof address.sun_path - 1);
      if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::string("socket: ") + std::strerror(errno);
      }
    }
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    mounted_ = true;
    return std::nullopt;
  }
  // Readable again.
  void Undo() {
    // Each flag is cleared once its change is taken back, so the destructor can call this again
    // after a test already did.
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    if (chmodded_) {
      ::chmod(path_.c_str(), 0644);
      chmodded_ = false;
    }
  }
  // Runs at the end of each case, also when it is skipped, so the mount is gone before the next
  // case removes the directory. The socket is closed here even if bind or mount failed.
  ~Unreadable() {
    Undo();
    if (socket_ >= 0) {
      ::close(socket_);
    }
  }

 private:
  std::string path_;
  int socket_ = -1;
  bool mounted_ = false;
  bool chmodded_ = false;
};

TEST_F(ResenderTest, AnUnreadableFileIsPassedOverReportedOnceAndTheOlderOnesAreStillSent) {
  struct Case {
    const char* name;
    Unreadable::Kind kind;
    const char* logged;
  };
  const Case cases[] = {
      {"cannot be opened", Unreadable::Kind::kCannotOpen, "[cache][ReadThroughBuff]  br err: open "},
      {"cannot be read", Unreadable::Kind::kCannotRead, "[cache][ReadThroughBuff]  read file err: read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataDir());
    std::filesystem::create_directories(dataDir());
    // Which files were already reported is remembered across passes, so each case starts with a
    // new Resender.
    Resender resender(env_, states_, latest_);
    agent::testing::LogReader log;
    const int64_t before = stats_.SpillUnreadableNum.load();
    const std::size_t delivered = primary_.Delivered().size();

    spillFile(dataDir(), 300, Values(3, "older"));
    const std::string newest = spillFile(dataDir(), 100, Values(2, "newest"));
    Unreadable unreadable;
    // Where the machine does not allow the mount the case is skipped and not failed, with the
    // reason printed.
    if (auto why = unreadable.Make(newest, c.kind)) {
      std::cout << "skipped: " << *why << "\n";
      continue;
    }
    resender.Pass(dataDir(), Direction::kPrimary);
    EXPECT_EQ(primary_.Delivered().size() - delivered, 3u) << "the older file is sent";
    // The unreadable file remains, and as root the first kind adds its socket file; the comparison
    // gives 0 or 1.
    EXPECT_EQ(Entries(dataDir()).size(), 1u + (c.kind == Unreadable::Kind::kCannotOpen && ::geteuid() == 0));

    // Later passes try it again without a word; a newer spill file passes it by.
    spillFile(dataDir(), 90, Values(1, "later"));
    resender.Pass(dataDir(), Direction::kPrimary);
    resender.Pass(dataDir(), Direction::kPrimary);
    EXPECT_EQ(primary_.Delivered().size() - delivered, 4u);
    EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
    // Three passes have tried the file by now, yet it is counted once, just as it is logged once.
    EXPECT_EQ(stats_.SpillUnreadableNum.load() - before, 1);

    // Readable again: sent, and reported again should it fail once more.
    unreadable.Undo();
    resender.Pass(dataDir(), Direction::kPrimary);
    // The three older values, the later one and now the two that could not be read before make
    // six.
    EXPECT_EQ(primary_.Delivered().size() - delivered, 6u);
    EXPECT_FALSE(std::filesystem::exists(newest));
  }
}

TEST_F(ResenderTest, UndecodableLinesAreLoggedAsBoundedPiecesThenSummedUpPerReading) {
  std::string content;
  proto::AppendJson(*Value("first", 1, kStartSecond), content);
  content += "\n" + std::string(3 * 1024 * 1024, 'g') + "\n";  // one huge line of garbage
  for (int i = 0; i < 20; ++i) {
    content += "garbage " + std::to_string(i) + "\n";
  }
  proto::AppendJson(*Value("last", 2, kStartSecond), content);
  content += "\n";
  const std::string path = dataDir() + "/" + std::to_string(kStartSecond - 100);
  WriteFile(path, content);

  const int64_t before = stats_.UnmarshalFailedNum.load();
  EXPECT_EQ(resender_.ReadThroughBuff(path, Direction::kPrimary), FileResult::kDelivered);
  // The huge line and the twenty short ones are each counted, although only some of them are
  // logged.
  EXPECT_EQ(stats_.UnmarshalFailedNum.load() - before, 21);
  EXPECT_EQ(metricsOf(primary_.Delivered()), (std::vector<std::string>{"first", "last"}));

  const std::string text = log_.Text();
  EXPECT_EQ(log_.Count("[receiver][ReadThroughBuff] unmarshal failed, content: "), UndecodableLines::kLoggedLines);
  EXPECT_EQ(log_.Count("content: " + std::string(UndecodableLines::kShownBytes, 'g') + "... (3145728 bytes), err="), 1)
      << text.substr(0, 2000);
  // The 21 bad lines split into those logged one by one and the 16 summed up here, so five are
  // logged singly. A change to kLoggedLines has to change the 16 as well.
  EXPECT_EQ(log_.Count("[receiver][ReadThroughBuff] 16 more undecodable lines of " + path + " not logged, 21 in all\n"),
            1);
  EXPECT_LT(text.size(), 8u * 1024) << "the agent log holds no more than pieces of the lines";
}

// The bytes glibc's allocator holds in mapped blocks: every large block
// (megabytes) lives in one until it is freed.
std::size_t MappedBytes() { return ::mallinfo2().hblkhd; }

TEST_F(ResenderTest, AHugeLineHoldsNoMemoryOnceItIsRead) {
  // On 64-bit systems glibc raises its mapping threshold to 32 MiB at most, so a block of 64 MiB
  // is always mapped and leaves the count as soon as it is freed.
  constexpr std::size_t kHuge = 64 * 1024 * 1024;
  std::string content(kHuge, 'g');  // undecodable
  content += "\n";
  Batch values = Values(3000);
  // Chunks hold 1000 values, so index 1000 is the first value of the second chunk.
  values[1000]->set_tags(std::string(kHuge, 't'));  // decodable, in the second chunk
  for (const auto& v : values) {
    proto::AppendJson(*v, content);
    content.push_back('\n');
  }
  const std::string path = dataDir() + "/" + std::to_string(kStartSecond - 100);
  WriteFile(path, content);
  // The test has to give up its own large blocks before it measures, or they would be counted too.
  // Clearing alone keeps a string's capacity, hence shrink_to_fit here and the swap with an empty
  // string below.
  content.clear();
  content.shrink_to_fit();
  values[1000]->clear_tags();
  std::string().swap(*values[1000]->mutable_tags());

  // The first chunk goes out after the huge undecodable line, the third
  // after the chunk that held the huge value was delivered; the last, empty
  // one at the end of the file.
  // The sender keeps nothing of what it is handed.
  std::vector<std::size_t> mapped;
  env_.update = [&](const Batch&, int) {
    mapped.push_back(MappedBytes());
    return Status{};
  };
  EXPECT_EQ(resender_.ReadThroughBuff(path, Direction::kPrimary), FileResult::kDelivered);
  // The 3000 values make three full chunks and one empty send at the end. The second measurement
  // is left unchecked because the huge value is part of that chunk and rightly in memory then.
  ASSERT_EQ(mapped.size(), 4u);
  EXPECT_LT(mapped[0], kHuge) << "the line buffer of the undecodable line is still held";
  EXPECT_LT(mapped[2], kHuge) << "the huge value is kept for reuse";
}

}  // namespace
}  // namespace agent::cache::testing
