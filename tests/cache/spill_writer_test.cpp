#include "cache/spill_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "cache/resender.h"
#include "cache/spill_names.h"
#include "delivery_fixture.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"

namespace agent::cache::testing {
namespace {

class SpillWriterTest : public DeliveryTest {
 protected:
  SpillWriterTest() : states_(clock_), writer_(env_, states_) {}

  std::string fileOf(int64_t second) const { return dataDir() + "/" + std::to_string(second); }

  FileStateMap states_;
  SpillWriter writer_;
};

TEST_F(SpillWriterTest, FirstSpillCreatesTheMissingDirectoryAndAFileNamedByTheSecond) {
  const std::string nested = tmp_ / "a/b/data";
  Batch batch = Values(3);
  EXPECT_EQ(writer_.startToStore(nested, batch), 3);

  ASSERT_EQ(Entries(nested), std::vector<std::string>{std::to_string(kStartSecond)});
  auto lines = Lines(nested + "/" + std::to_string(kStartSecond));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    MetricValue back;
    ASSERT_TRUE(proto::FromJson(lines[i], back).ok()) << lines[i];
    EXPECT_EQ(back.SerializeAsString(), batch[i]->SerializeAsString());
  }
  EXPECT_FALSE(states_.GetFileState(std::to_string(kStartSecond))) << "the writing mark outlives the write";
}

TEST_F(SpillWriterTest, AppendsWithinTheSplitTimeAndStartsANewFileAfterIt) {
  writer_.startToStore(dataDir(), Values(2, "a"));
  clock_.Advance(std::chrono::seconds(60));  // age 60: still within a split time of 60
  writer_.startToStore(dataDir(), Values(3, "b"));
  EXPECT_EQ(Entries(dataDir()), std::vector<std::string>{std::to_string(kStartSecond)});
  EXPECT_EQ(Lines(fileOf(kStartSecond)).size(), 5u);

  clock_.Advance(std::chrono::seconds(1));
  writer_.startToStore(dataDir(), Values(4, "c"));
  EXPECT_EQ(Entries(dataDir()),
            (std::vector<std::string>{std::to_string(kStartSecond), std::to_string(kStartSecond + 61)}));
  EXPECT_EQ(Lines(fileOf(kStartSecond + 61)).size(), 4u);
}

TEST_F(SpillWriterTest, AfterARestartAppendsToTheNewestFileWhileItIsYoung) {
  std::filesystem::create_directories(dataDir());
  WriteFile(fileOf(kStartSecond - 100), "{}\n");
  WriteFile(fileOf(kStartSecond - 30), "{\"Metric\":\"old\"}\n");

  writer_.startToStore(dataDir(), Values(1));
  EXPECT_EQ(Lines(fileOf(kStartSecond - 30)).size(), 2u);
  EXPECT_EQ(Entries(dataDir()).size(), 2u);

  // Once that file is too old, a new one is made.
  clock_.Advance(std::chrono::seconds(31));
  writer_.startToStore(dataDir(), Values(1));
  EXPECT_EQ(Lines(fileOf(kStartSecond + 31)).size(), 1u);
}

TEST_F(SpillWriterTest, ForeignEntriesAreLoggedAndLeftAlone) {
  std::filesystem::create_directories(dataDir() + "/lost+found");
  std::filesystem::create_directories(fileOf(kStartSecond - 10));  // a directory with a numeric name
  WriteFile(dataDir() + "/notes.txt", "keep me");

  EXPECT_EQ(writer_.startToStore(dataDir(), Values(2)), 2);

  EXPECT_EQ(Entries(dataDir()), (std::vector<std::string>{std::to_string(kStartSecond - 10),
                                                          std::to_string(kStartSecond), "lost+found", "notes.txt"}));
  EXPECT_TRUE(std::filesystem::is_directory(fileOf(kStartSecond - 10)));
  EXPECT_EQ(Lines(dataDir() + "/notes.txt"), std::vector<std::string>{"keep me"});
  std::string log = log_.Text();
  EXPECT_NE(log.find("[cache][getDataFileName] Invalid file Name: lost+found, err: parsing \"lost+found\": invalid "
                     "syntax"),
            std::string::npos);
  EXPECT_NE(log.find("Invalid file Name: " + std::to_string(kStartSecond - 10) + ", err: not a regular file"),
            std::string::npos);
}

TEST_F(SpillWriterTest, AFutureDatedFileAfterTheClockWentBackKeepsTakingAppends) {
  std::filesystem::create_directories(dataDir());
  const int64_t future = kStartSecond + 500;
  WriteFile(fileOf(future), "");

  writer_.startToStore(dataDir(), Values(2));
  EXPECT_EQ(Entries(dataDir()), std::vector<std::string>{std::to_string(future)});
  EXPECT_EQ(Lines(fileOf(future)).size(), 2u);

  // The resender leaves it alone until its age passes the split time.
  std::atomic<int64_t> latest{0};
  Resender resender(env_, states_, latest);
  EXPECT_TRUE(resender.getFileNameArr(clock_.WallSeconds(), dataDir()).empty());
  EXPECT_TRUE(resender.getFileNameArr(future + 60, dataDir()).empty());
  EXPECT_EQ(resender.getFileNameArr(future + 61, dataDir()), std::vector<int64_t>{future});
}

TEST_F(SpillWriterTest, AValueWithoutJsonFormBecomesAnEmptyLine) {
  Batch batch = Values(3);
  batch[1]->set_value(std::nan(""));
  EXPECT_EQ(writer_.startToStore(dataDir(), batch), 3);
  auto lines = Lines(fileOf(kStartSecond));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_TRUE(lines[1].empty());
  EXPECT_FALSE(lines[2].empty());
}

TEST_F(SpillWriterTest, ABatchWithoutASpillFileIsLoggedAsLostWithItsSize) {
  WriteFile(tmp_ / "plain", "");
  struct Case {
    std::string dir;
    std::string logged;
  };
  const Case cases[] = {
      {tmp_ / "plain/data", "[cache][getDataFileName] Create directory: " + (tmp_ / "plain/data")},
      {"", "[cache][startToStore] no spill directory configured, batch of 7 values lost"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writer_.startToStore(c.dir, Values(7)), 0) << c.dir;
    std::string log = log_.Text();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
  }
  EXPECT_NE(
      log_.Text().find("[cache][startToStore] no spill file in " + (tmp_ / "plain/data") + ", batch of 7 values lost"),
      std::string::npos);
}

TEST_F(SpillWriterTest, ADirectoryRemovedBehindTheWriterIsMadeAgain) {
  writer_.startToStore(dataDir(), Values(1));
  std::filesystem::remove_all(dataDir());
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(writer_.startToStore(dataDir(), Values(2)), 2);
  EXPECT_EQ(Lines(fileOf(kStartSecond + 5)).size(), 2u);
}

TEST_F(SpillWriterTest, ANegativeSplitTimeNeverTruncatesTheFileOfTheSameSecond) {
  Configure([](config::GlobalConfig& cfg) { cfg.resend->splittime = -1; });
  writer_.startToStore(dataDir(), Values(2));
  writer_.startToStore(dataDir(), Values(3));
  EXPECT_EQ(Lines(fileOf(kStartSecond)).size(), 5u);
}

TEST_F(SpillWriterTest, StoreThroughBuffReportsAFileThatCannotBeOpened) {
  std::filesystem::create_directories(dataDir());
  EXPECT_EQ(StoreThroughBuff(dataDir() + "/sub/123", Values(2), states_), 0);
  EXPECT_NE(log_.Text().find("[cache][storeThroughBuff] failed to open write file: open " + dataDir() + "/sub/123"),
            std::string::npos);
  EXPECT_FALSE(states_.GetFileState("123"));
}

TEST(SpillHelpers, PathExistsAndCreateFile) {
  TempDir tmp;
  EXPECT_TRUE(PathExists(tmp.path()));
  EXPECT_FALSE(PathExists(tmp / "missing"));
  WriteFile(tmp / "f", "content");
  ASSERT_TRUE(CreateFile(tmp / "f").ok());
  EXPECT_EQ(std::filesystem::file_size(tmp / "f"), 0u) << "CreateFile truncates";
  EXPECT_FALSE(CreateFile(tmp / "missing/f").ok());
}

TEST(FileStateMapTest, MarksExpireAfterAnHourAndArePurgedAfterTenHours) {
  FakeClock clock;
  FileStateMap states(clock);
  states.ModifyFileState("100", FileOperate::Lock);
  EXPECT_TRUE(states.GetFileState("100"));
  EXPECT_FALSE(states.GetFileState("200"));
  states.ModifyFileState("100", FileOperate::UnLock);
  EXPECT_FALSE(states.GetFileState("100"));

  states.ModifyFileState("100", FileOperate::Lock);
  clock.Advance(std::chrono::seconds(3599));
  EXPECT_TRUE(states.GetFileState("100"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(states.GetFileState("100")) << "an expired mark reads as absent";
  EXPECT_EQ(states.Size(), 1u) << "expired entries stay until the purge";
  clock.Advance(std::chrono::seconds(36000));
  EXPECT_FALSE(states.GetFileState("100"));
  EXPECT_EQ(states.Size(), 0u);
}

TEST(SpillNames, OnlyDecimalNamesAreSpillFiles) {
  struct Case {
    std::string name;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"1700000000", true, 1700000000},   {"+12", true, 12}, {"-5", true, -5},  {"", false, 0},
      {"lost+found", false, 0},           {"12a", false, 0}, {"1.5", false, 0}, {"+-1", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    auto n = ParseSpillName(c.name);
    EXPECT_EQ(n.ok(), c.ok) << c.name;
    if (c.ok && n.ok()) {
      EXPECT_EQ(n.value(), c.value) << c.name;
    }
  }
  EXPECT_EQ(ParseSpillName("99999999999999999999").error().message,
            "parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace agent::cache::testing
