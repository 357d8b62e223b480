/*
 * Drives SpillWriter against a fake clock and checks the files it leaves behind. startToStore
 * chooses or creates a file named by a second, appends one JSON line per value and returns how
 * many whole lines reached it. A FileStateMap, shared with Resender, marks a file while it is
 * being written. Several tests read the file back through Resender to show which values survive,
 * and a replaceable write function lets the disk tests fail at an exact byte. The last tests cover
 * the pieces beneath: file creation, the expiry of marks and the parsing of names.
 */
#include "cache/spill_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "cache/resender.h"
#include "cache/spill_names.h"
#include "common/errno_text.h"
#include "delivery_fixture.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"
#include "support/log_reader.h"
#include "support/paths.h"

namespace agent::cache::testing {
namespace {

class SpillWriterTest : public DeliveryTest {
 protected:
  SpillWriterTest() : states_(clock_), writer_(env_, states_) {}

  std::string fileOf(int64_t second) const { return dataDir() + "/" + std::to_string(second); }

  // Declared before writer_, because members are initialised in declaration order and writer_ is
  // constructed with this map.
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
    // Protobuf messages have no equality operator, so the round trip through JSON is compared by
    // serialized bytes.
    EXPECT_EQ(back.SerializeAsString(), batch[i]->SerializeAsString());
  }
  // Marks are keyed by the bare file name, not by its path. One left behind would make the file
  // look busy to whoever asks the map.
  EXPECT_FALSE(states_.GetFileState(std::to_string(kStartSecond))) << "the writing mark outlives the write";
}

TEST_F(SpillWriterTest, AppendsWithinTheSplitTimeAndStartsANewFileAfterIt) {
  writer_.startToStore(dataDir(), Values(2, "a"));
  clock_.Advance(std::chrono::seconds(60));  // age 60: still within a split time of 60
  writer_.startToStore(dataDir(), Values(3, "b"));
  EXPECT_EQ(Entries(dataDir()), std::vector<std::string>{std::to_string(kStartSecond)});
  EXPECT_EQ(Lines(fileOf(kStartSecond)).size(), 5u);

  clock_.Advance(std::chrono::seconds(1));
  // The file is now 61 seconds old, one past the split time, so this batch goes to a file named by
  // the current second, start + 61.
  writer_.startToStore(dataDir(), Values(4, "c"));
  EXPECT_EQ(Entries(dataDir()),
            (std::vector<std::string>{std::to_string(kStartSecond), std::to_string(kStartSecond + 61)}));
  EXPECT_EQ(Lines(fileOf(kStartSecond + 61)).size(), 4u);
}

TEST_F(SpillWriterTest, AfterARestartAppendsToTheNewestFileWhileItIsYoung) {
  std::filesystem::create_directories(dataDir());
  WriteFile(fileOf(kStartSecond - 100), "{}\n");
  WriteFile(fileOf(kStartSecond - 30), "{\"Metric\":\"old\"}\n");

  // This writer has stored nothing yet, so its choice has to come from the directory. The files
  // are 100 and 30 seconds old; only the second is within the split time of 60, and it gains a
  // line beside its old one.
  writer_.startToStore(dataDir(), Values(1));
  EXPECT_EQ(Lines(fileOf(kStartSecond - 30)).size(), 2u);
  EXPECT_EQ(Entries(dataDir()).size(), 2u);

  // Once that file is too old, a new one is made.
  clock_.Advance(std::chrono::seconds(31));
  // The age is now 30 + 31 = 61, past the split time, so the new file is named start + 31.
  writer_.startToStore(dataDir(), Values(1));
  EXPECT_EQ(Lines(fileOf(kStartSecond + 31)).size(), 1u);
}

TEST_F(SpillWriterTest, ForeignEntriesAreLoggedAndLeftAlone) {
  std::filesystem::create_directories(dataDir() + "/lost+found");
  // This name parses as a number and is only 10 seconds old, so name and age alone would make it a
  // candidate for appending. The check for a regular file is what rules it out.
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

  // The age is negative here, 0 - 500, which does not exceed the split time, so the writer appends
  // instead of starting a file with a smaller name.
  writer_.startToStore(dataDir(), Values(2));
  EXPECT_EQ(Entries(dataDir()), std::vector<std::string>{std::to_string(future)});
  EXPECT_EQ(Lines(fileOf(future)).size(), 2u);

  // The resender leaves it alone until its age passes the split time.
  std::atomic<int64_t> latest{0};
  Resender resender(env_, states_, latest);
  EXPECT_TRUE(resender.getFileNameArr(clock_.WallSeconds(), dataDir(), Direction::kPrimary).empty());
  // The two sides meet without overlapping: at age 60 the writer may still append, and from 61 on
  // the resender may take the file.
  EXPECT_TRUE(resender.getFileNameArr(future + 60, dataDir(), Direction::kPrimary).empty());
  EXPECT_EQ(resender.getFileNameArr(future + 61, dataDir(), Direction::kPrimary), std::vector<int64_t>{future});
}

TEST_F(SpillWriterTest, AValueWithoutJsonFormBecomesAnEmptyLine) {
  Batch batch = Values(3);
  // JSON has no number for NaN. The value keeps its place as a bare line feed and is still part of
  // the 3 returned, so the number of lines matches the size of the batch.
  batch[1]->set_value(std::nan(""));
  EXPECT_EQ(writer_.startToStore(dataDir(), batch), 3);
  auto lines = Lines(fileOf(kStartSecond));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_TRUE(lines[1].empty());
  EXPECT_FALSE(lines[2].empty());
}

TEST_F(SpillWriterTest, ABatchWithoutASpillFileIsLoggedAsLostWithItsSize) {
  // A regular file stands where a parent directory is needed, so creating "plain/data" fails
  // whatever the user's permissions are.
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
  // The first case has to log twice: the reason from getDataFileName, and then the loss with the
  // size of the batch.
  EXPECT_NE(
      log_.Text().find("[cache][startToStore] no spill file in " + (tmp_ / "plain/data") + ", batch of 7 values lost"),
      std::string::npos);
}

TEST_F(SpillWriterTest, ADirectoryRemovedBehindTheWriterIsMadeAgain) {
  writer_.startToStore(dataDir(), Values(1));
  std::filesystem::remove_all(dataDir());
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(writer_.startToStore(dataDir(), Values(2)), 2);
  // Only 5 seconds have passed, well within the split time, yet the name is start + 5: the
  // vanished file is not recreated under its old name.
  EXPECT_EQ(Lines(fileOf(kStartSecond + 5)).size(), 2u);
}

TEST_F(SpillWriterTest, ANegativeSplitTimeNeverTruncatesTheFileOfTheSameSecond) {
  // With a split time of -1 even a file of age 0 is too old, so the second call wants a new file
  // while the clock still gives the same name. Truncating at that point would leave 3 lines;
  // appending gives 2 + 3 = 5.
  Configure([](config::GlobalConfig& cfg) { cfg.resend->splittime = -1; });
  writer_.startToStore(dataDir(), Values(2));
  writer_.startToStore(dataDir(), Values(3));
  EXPECT_EQ(Lines(fileOf(kStartSecond)).size(), 5u);
}

TEST_F(SpillWriterTest, StoreThroughBuffReportsAFileThatCannotBeOpened) {
  std::filesystem::create_directories(dataDir());
  // The parent "sub" does not exist, and this function does not create it, so the open fails and 0
  // values count as written.
  EXPECT_EQ(StoreThroughBuff(dataDir() + "/sub/123", Values(2), states_), 0);
  EXPECT_NE(log_.Text().find("[cache][storeThroughBuff] failed to open write file: open " + dataDir() + "/sub/123"),
            std::string::npos);
  // The failure path must clear the mark too, under the last component of the path, or the name
  // would stay busy until the mark expires.
  EXPECT_FALSE(states_.GetFileState("123"));
}

// Resends a spill file whole and returns the metric names delivered; the
// undecodable lines are added to `unmarshalFailed`.
std::vector<std::string> ResendAll(const DeliveryEnv& env, FileStateMap& states, FakeSender& sender,
                                   const std::string& path, int64_t& unmarshalFailed) {
  std::atomic<int64_t> latest{0};
  Resender resender(env, states, latest);
  // The counter belongs to the environment and may already hold earlier failures, so only the
  // difference is reported.
  const int64_t before = env.stats->UnmarshalFailedNum.load();
  EXPECT_EQ(resender.ReadThroughBuff(path, Direction::kPrimary), FileResult::kDelivered);
  unmarshalFailed = env.stats->UnmarshalFailedNum.load() - before;
  std::vector<std::string> names;
  for (const MetricValue& v : sender.Delivered()) names.push_back(v.metric());
  return names;
}

std::string ReadFixture(const std::string& relative) {
  std::ifstream in(agent::testing::FixturePath(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SpillWriterTest, AnAppendAfterATornLastLineKeepsEveryGoodValue) {
  const std::string torn = ReadFixture("spill-torn-last-line/1699999990");
  ASSERT_FALSE(torn.empty());
  ASSERT_NE(torn.back(), '\n');
  // Cut just before the first line feed: a complete JSON value that lacks nothing but its ending.
  const std::string wholeButUnended = torn.substr(0, torn.find('\n'));
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> resent;
    int64_t undecodable;
  };
  // Before appending, the writer has to end an unfinished last line with a line feed. Without it
  // "after.0" would be glued to the old tail and both would be lost. With it a fragment becomes a
  // line of its own, the single undecodable one, and a complete value becomes readable again. A
  // file that already ends in a feed gets no extra one, which would show up as an undecodable
  // empty line.
  const Case cases[] = {
      {"a line cut in its middle is ended and counted as undecodable",
       torn,
       {"before.0", "before.1", "after.0", "after.1", "after.2"},
       1},
      {"a line that lost only its line feed is whole again",
       wholeButUnended,
       {"before.0", "after.0", "after.1", "after.2"},
       0},
      {"a file ending in a line feed is left as it is",
       wholeButUnended + "\n",
       {"before.0", "after.0", "after.1", "after.2"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataDir());
    std::filesystem::create_directories(dataDir());
    FakeSender sender;
    DeliveryEnv env = env_;
    // Set on a copy of the environment, because the lambda refers to this pass's sender, which is
    // gone when the pass ends.
    env.update = [&sender](const Batch& values, int attempt) { return sender.Call(values, attempt); };
    // Resending pauses move the clock on: the file is young for each case.
    const int64_t created = clock_.WallSeconds() - 10;
    const std::string path = fileOf(created);
    WriteFile(path, c.content);

    SpillWriter writer(env, states_);  // a new run: appends to the young file left behind
    EXPECT_EQ(writer.startToStore(dataDir(), Values(3, "after")), 3);
    ASSERT_EQ(Entries(dataDir()), std::vector<std::string>{std::to_string(created)});

    int64_t undecodable = 0;
    EXPECT_EQ(ResendAll(env, states_, sender, path, undecodable), c.resent);
    EXPECT_EQ(undecodable, c.undecodable);
  }
}

// A file that takes `budget` bytes and then fails with ENOSPC, as a disk that
// fills up; `perCall` bounds each write as a short write does; once `recover`
// is set, it takes everything again.
struct FillingDisk {
  std::size_t budget = 0;
  // The default leaves the minimum in the write below to the other two bounds.
  std::size_t perCall = SIZE_MAX;
  bool failOnce = false;  // after the first failure the disk has room again
  bool failed = false;

  ssize_t operator()(int fd, const char* data, std::size_t size) {
    if (failed && failOnce) return ::write(fd, data, size);
    // The write that crosses the limit is cut short, and only the next one fails. With a budget of
    // 100, a write of 300 bytes returns 100 and the following call returns -1, so the caller has
    // to cope with both.
    if (budget == 0) {
      failed = true;
      errno = ENOSPC;
      return -1;
    }
    const std::size_t n = std::min({size, budget, perCall});
    const ssize_t done = ::write(fd, data, n);
    // Only bytes that really reached the file are charged; an error of the real write passes
    // through with its errno.
    if (done > 0) budget -= static_cast<std::size_t>(done);
    return done;
  }
};

TEST_F(SpillWriterTest, APartlyFailedWriteCountsExactlyTheWholeLinesThatReachedTheFile) {
  const Batch batch = Values(5);
  std::vector<std::size_t> lineEnd;  // offset just past each line feed
  std::string text;
  for (const auto& v : batch) {
    proto::AppendJson(*v, text);
    text += '\n';
    lineEnd.push_back(text.size());
  }
  struct Case {
    std::string name;
    FillingDisk disk;
    int64_t written;
    // After the disk has room again and two more values are spilled.
    std::vector<std::string> resent;
    int64_t undecodable;
  };
  // Each budget is set from the line ends, so the failure falls on a known byte. With lineEnd[0] -
  // 1 the first value arrives without its feed: it counts as lost, yet the next append ends the
  // line and m.0 is resent after all. With lineEnd[1] + 5 two lines are whole and five bytes of
  // the third remain, which become the one undecodable line. The last case takes 7 bytes at a
  // time, so the writer must go on until the whole batch is down.
  const Case cases[] = {
      {"nothing fits", {0}, 0, {"next.0", "next.1"}, 0},
      {"all of the first line but its feed", {lineEnd[0] - 1}, 0, {"m.0", "next.0", "next.1"}, 0},
      {"exactly one line", {lineEnd[0]}, 1, {"m.0", "next.0", "next.1"}, 0},
      {"two lines and a torn third", {lineEnd[1] + 5}, 2, {"m.0", "m.1", "next.0", "next.1"}, 1},
      {"short writes that all succeed", {SIZE_MAX, 7}, 5, {"m.0", "m.1", "m.2", "m.3", "m.4", "next.0", "next.1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataDir());
    metrics::Stats stats;
    FakeSender sender;
    DeliveryEnv env = env_;
    // Fresh counters for each case allow exact totals to be compared instead of differences.
    env.stats = &stats;
    env.update = [&sender](const Batch& values, int attempt) { return sender.Call(values, attempt); };
    // Held by a shared pointer so that copies of the write function draw on the same budget.
    auto disk = std::make_shared<FillingDisk>(c.disk);
    bool full = true;
    SpillWriter writer(env, states_, [disk, &full](int fd, const char* data, std::size_t size) {
      return full ? (*disk)(fd, data, size) : ::write(fd, data, size);
    });
    agent::testing::LogReader log;
    const int64_t created = clock_.WallSeconds();

    EXPECT_EQ(writer.startToStore(dataDir(), batch), c.written);
    EXPECT_EQ(stats.SpillWrittenNum.load(), c.written);
    // Each of the 5 values is either written or lost, so the two counters add up to the batch; the
    // log has one entry per lost value.
    EXPECT_EQ(stats.SpillLostNum.load(), 5 - c.written);
    EXPECT_EQ(log.Count("[cache][storeThroughBuff] Write data: "), 5 - c.written) << log.Text();
    if (c.written < 5) {
      EXPECT_EQ(log.Count("[cache][storeThroughBuff] Write data: {\"Metric\":\"m." + std::to_string(c.written) + "\""),
                1)
          << "the first value logged is the first one that did not reach the file";
      EXPECT_TRUE(log.Contains(" error: write: " + ErrnoText(ENOSPC) + "\n")) << log.Text();
    }

    // The lambda refers to this flag, so the same writer gets a working disk from here on. The
    // clock has not moved, so the batch goes to the file that holds the torn line.
    full = false;
    EXPECT_EQ(writer.startToStore(dataDir(), Values(2, "next")), 2);
    int64_t undecodable = 0;
    EXPECT_EQ(ResendAll(env, states_, sender, fileOf(created), undecodable), c.resent);
    EXPECT_EQ(undecodable, c.undecodable);
  }
}

TEST_F(SpillWriterTest, AWriteThatFailsOnceInALargeBatchEndsItsTornLineBeforeTheNextLines) {
  const std::size_t kValues = 3000;  // several writes of whole lines
  FakeSender sender;
  DeliveryEnv env = env_;
  env.update = [&sender](const Batch& values, int attempt) { return sender.Call(values, attempt); };
  // The first 100 bytes are accepted, one call fails, and later calls reach the file again.
  FillingDisk disk{100, SIZE_MAX, /*failOnce=*/true};
  SpillWriter writer(env, states_,
                     [&disk](int fd, const char* data, std::size_t size) { return disk(fd, data, size); });
  agent::testing::LogReader log;

  const int64_t written = writer.startToStore(dataDir(), Values(kValues));
  // Strictly between none and 3000: the failure costs some values, but the rest of the batch is
  // still written.
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int64_t>(kValues));
  EXPECT_EQ(log.Count("[cache][storeThroughBuff] Write data: "), static_cast<int64_t>(kValues) - written);
  EXPECT_EQ(stats_.SpillLostNum.load(), static_cast<int64_t>(kValues) - written);

  int64_t undecodable = 0;
  // What can be read back must equal the count returned, so no value reported as lost turns up
  // here and none reported as written is missing.
  EXPECT_EQ(ResendAll(env, states_, sender, fileOf(kStartSecond), undecodable).size(),
            static_cast<std::size_t>(written));
  EXPECT_EQ(undecodable, 1) << "the line torn by the failure, and only it";
}

TEST(SpillHelpers, PathExistsAndCreateFile) {
  TempDir tmp;
  EXPECT_TRUE(PathExists(tmp.path()));
  EXPECT_FALSE(PathExists(tmp / "missing"));
  WriteFile(tmp / "f", "content");
  ASSERT_TRUE(CreateFile(tmp / "f").ok());
  EXPECT_EQ(std::filesystem::file_size(tmp / "f"), 0u) << "CreateFile truncates";
  // CreateFile makes no parent directories; the caller has to do that first.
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
  // The bound is exclusive: a mark holds at 3599 seconds and no longer at 3600.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(states.GetFileState("100")) << "an expired mark reads as absent";
  EXPECT_EQ(states.Size(), 1u) << "expired entries stay until the purge";
  // The mark is now 3600 + 36000 = 39600 seconds old, so its entry is gone from the map and no
  // longer merely ignored.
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
  // A name is one optional sign followed by digits up to its end, so "+12" gives 12 while "12a"
  // and "+-1" fail. The twenty nines have the right form but exceed the int64_t maximum of
  // 9223372036854775807.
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
  // Overflow has its own message, distinct from the "invalid syntax" given for names that are not
  // numbers.
  EXPECT_EQ(ParseSpillName("99999999999999999999").error().message,
            "parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace agent::cache::testing
