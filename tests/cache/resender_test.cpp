#include "cache/resender.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "cache/spill_writer.h"
#include "delivery_fixture.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"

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
  EXPECT_EQ(RandArgs(), (std::vector<int>{33, 33, 33, 1000}));
  EXPECT_EQ(latest_.load(), kStartSecond - 100) << "noted at the start of the pass";
}

TEST_F(ResenderTest, AFileThatAWriteReachedWhileItWasReadIsKeptForTheNextPass) {
  std::string path = spillFile(dataDir(), 100, Values(3));
  const std::string name = path.substr(path.rfind('/') + 1);
  states_.ModifyFileState(name, FileOperate::Lock);  // a spill began after the listing
  EXPECT_FALSE(resender_.ReadThroughBuff(path, Direction::kPrimary));
  EXPECT_TRUE(std::filesystem::exists(path));

  states_.ModifyFileState(name, FileOperate::UnLock);
  EXPECT_TRUE(resender_.ReadThroughBuff(path, Direction::kPrimary));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ResenderTest, AnEmptyFileIsDeletedAfterItsEmptyDelivery) {
  std::string path = spillFile(dataDir(), 100, {});
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{0});
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ResenderTest, ABadLineIsCountedOnceAndTheOthersGoThroughEvenVeryLongOnes) {
  Batch batch = Values(2);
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
  EXPECT_TRUE(resender_.ReadThroughBuff(path, Direction::kPrimary));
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

  EXPECT_EQ(resender_.getFileNameArr(now, dataDir()), (std::vector<int64_t>{now - 3600, now - 61}));
  EXPECT_FALSE(std::filesystem::exists(expired));
  EXPECT_TRUE(std::filesystem::exists(dataDir() + "/lost+found"));
  EXPECT_EQ(Entries(dataDir()).size(), 5u);
  EXPECT_TRUE(resender_.getFileNameArr(now, tmp_ / "missing").empty());
}

TEST_F(ResenderTest, RetentionShorterThanSplitTimeNeverDeletesAFileUnderItsWriter) {
  Configure([](config::GlobalConfig& cfg) {
    cfg.resend->retentiontime = 30;
    cfg.resend->splittime = 60;
  });
  const int64_t now = clock_.WallSeconds();
  std::string young = spillFile(dataDir(), 45, Values(1));
  std::string writing = spillFile(dataDir(), 200, Values(1));
  std::string old = spillFile(dataDir(), 100, Values(1));
  states_.ModifyFileState(std::to_string(now - 200), FileOperate::Lock);

  EXPECT_TRUE(resender_.getFileNameArr(now, dataDir()).empty());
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
      EXPECT_EQ(v->metric().rfind("newer", 0), 0u) << "only the newest file is tried";
    }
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
  EXPECT_EQ(metricsOf(primary_.Delivered()),
            (std::vector<std::string>{"newest.0", "newer.0", "newer.1", "older.0", "older.1", "older.2"}));
  EXPECT_TRUE(Entries(dataDir()).empty());
}

TEST_F(ResenderTest, AfterAPersistentRetrySucceedsTheNextChunkStartsEmpty) {
  spillFile(dataDir(), 100, Values(1500));
  primary_.Script({false, false, false, false, true});  // chunk 1: three attempts, one failed retry, then through
  resender_.Pass(dataDir(), Direction::kPrimary);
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
  EXPECT_EQ(Pauses(), (std::vector<std::chrono::nanoseconds>{seconds(4), seconds(29)}));
  EXPECT_EQ(retryNum_.load(), 2);
  EXPECT_EQ(grayRetryNum_.load(), 0);
  EXPECT_NE(log_.Text().find("[cache][sendData] Filled point sender to transfer failed, retry 2 ()"),
            std::string::npos);
}

TEST_F(ResenderTest, TheClusterFollowsTheDirectoryNotTheWordGrayInItsPath) {
  const std::string primaryWithGray = tmp_ / "graylog-data";
  std::filesystem::create_directories(primaryWithGray);
  spillFile(primaryWithGray, 100, Values(2));
  resender_.Pass(primaryWithGray, Direction::kPrimary);
  EXPECT_EQ(primary_.Calls(), 1u);
  EXPECT_EQ(gray_.Calls(), 0u);

  spillFile(grayDir(), 100, Values(3));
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
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

void SettleDir(const std::string& dir) { StampDir(dir, -60); }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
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
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a second later", [this] { clock_.Advance(seconds(1)); }, false},
      {"a spill write in the process",
       [this] {
         states_.ModifyFileState("1", FileOperate::Lock);
         states_.ModifyFileState("1", FileOperate::UnLock);
       },
       true},
      {"a file from elsewhere",
       [this] {
         WriteFile(dataDir() + "/" + std::to_string(kStartSecond - 5), "");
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
  EXPECT_EQ(Count(log_.Text(), "Invalid file Name: notes") - before, 2u);
}

TEST_F(ResenderTest, AStoppingAgentEndsThePassAndKeepsTheFile) {
  std::string path = spillFile(dataDir(), 100, Values(1200));
  env_.update = [&](const Batch& values, int attempt) -> Status {
    pauser_.Stop();
    return {};
  };
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_TRUE(std::filesystem::exists(path));
  const std::size_t calls = primary_.Calls();
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Calls(), calls) << "a stopped agent's pass sends nothing";
}

}  // namespace
}  // namespace agent::cache::testing
