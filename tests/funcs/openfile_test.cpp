/*
 * Checks that OpenFileNum turns the kernel's file-nr and file-max and the limits.conf limit into
 * three rows: files used, used as a fraction of the maximum, and the maximum itself. Inputs are
 * fixture trees or a TempRoot written for one case, handed over as a sys::HostPaths. Success tests
 * compare whole row lists; failure tests expect no value plus a logged error line.
 * getSysOpenFileStat, which returns one line of a file as fields, is also called directly, and the
 * last test reads the real host.
 */
#include "funcs/openfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "funcs/metric_rows.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::LogReader;
using agent::testing::Row;
using agent::testing::Rows;

// A root directory with the given files (path under the root, content); a
// null content leaves the file out.
class TempRoot {
 public:
  TempRoot(std::initializer_list<std::pair<const char*, const char*>> files) {
    // mkdtemp writes the generated name over the Xs, so the pattern must be a mutable string; dir_
    // keeps a copy of the result.
    std::string pattern = (std::filesystem::temp_directory_path() / "openfile-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    for (const auto& [path, content] : files) {
      // Null gives a missing file while "" gives an existing empty one; the failure cases below
      // depend on that difference.
      if (content == nullptr) {
        continue;
      }
      // Plain string concatenation, because the paths start with "/": joining them with the path
      // operator / would drop dir_ and point at the real /proc or /etc.
      std::filesystem::path file = dir_ + path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream closes at the end of the statement, so the content is in the file
      // before OpenFileNum opens it.
      std::ofstream(file) << content;
    }
  }
  ~TempRoot() { std::filesystem::remove_all(dir_); }
  sys::HostPaths host() const { return sys::HostPaths{dir_ + "/proc", dir_ + "/sys", dir_}; }

 private:
  std::string dir_;
};

TEST(OpenFileNum, HardLimitForAllUsersCapsTheMaximum) {
  CollectResult values = OpenFileNum(FixtureHost("proc-openfile-hard"));
  ASSERT_TRUE(values.has_value());
  // 3000 / 65535 = 0.0458: a fraction, not a percentage, sent as 0.0.
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.open.file.used", 3000, ""},
                                             {"sys.host.open.file.used.percent", 0, ""},
                                             {"sys.host.open.file.max", 65535, ""}}));
}

// Commented, soft, nproc, per-user and trailing-comment lines set no limit:
// file-max alone is the maximum.
TEST(OpenFileNum, NoQualifyingLimitLineUsesFileMax) {
  CollectResult values = OpenFileNum(FixtureHost("proc-openfile-commented"));
  ASSERT_TRUE(values.has_value());
  // 3000 / 5000 = 0.6.
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.open.file.used", 3000, ""},
                                             {"sys.host.open.file.used.percent", 0.6, ""},
                                             {"sys.host.open.file.max", 5000, ""}}));
}

// The kernel's files come from procfs, limits.conf from the root file system:
// here they lie in different trees, one without a limit for all users.
TEST(OpenFileNum, ReadsProcfsAndTheRootFileSystemEachWhereTheyAre) {
  sys::HostPaths host = FixtureHost("proc-openfile-hard");
  // Only the root file system is swapped. Were file-max taken from this second tree too, the
  // maximum would be 5000 and the fraction 0.6.
  host.rootfs = FixturePath("proc-openfile-commented");
  CollectResult values = OpenFileNum(host);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.open.file.used", 3000, ""},
                                             {"sys.host.open.file.used.percent", 0, ""},
                                             {"sys.host.open.file.max", 9223372036854775807.0, ""}}));
}

// The smaller of file-max and the limit wins: min(400, 65535) = 400, and 120 / 400 = 0.3. Dividing
// by 65535 instead would round to 0.0.
TEST(OpenFileNum, FileMaxBelowTheLimitIsTheMaximum) {
  TempRoot root({{"/proc/sys/fs/file-nr", "120\t0\t400\n"},
                 {"/proc/sys/fs/file-max", "400\n"},
                 {"/etc/security/limits.conf", "* hard nofile 65535\n"}});
  CollectResult values = OpenFileNum(root.host());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Rows(*values), (std::vector<Row>{{"sys.host.open.file.used", 120, ""},
                                             {"sys.host.open.file.used.percent", 0.3, ""},
                                             {"sys.host.open.file.max", 400, ""}}));
}

TEST(OpenFileNum, EveryFailureSendsNothingAndLogsItsLine) {
  // These three are valid together: 3000 used of min(5000, 65535) = 5000. Each case replaces one
  // of them, so a failure comes from that input alone.
  const char* fileNr = "3000\t0\t9223372036854775807\n";
  const char* fileMax = "5000\n";
  const char* limits = "* hard nofile 65535\n";
  struct Case {
    const char* name;
    const char* fileNr;
    const char* fileMax;
    const char* limits;
    // A std::string, unlike its neighbours, so that "[ERROR]" + c.log below concatenates.
    std::string log;
  } cases[] = {
      {"file-nr missing", nullptr, fileMax, limits,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
      {"file-nr empty", "", fileMax, limits, "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"file-nr blank first line", "\n3000\n", fileMax, limits,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"file-nr not a number", "many 0 1\n", fileMax, limits,
       "[funcs][OpenFileNum] open file used ParseFloat error: strconv.ParseFloat: parsing \"many\": invalid syntax"},
      {"file-max missing", fileNr, nullptr, limits,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: open "},
      {"file-max empty", fileNr, "", limits, "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: bad mode"},
      {"file-max not a number", fileNr, "lots\n", limits,
       "[funcs][OpenFileNum] open file max global ParseFloat error: strconv.ParseFloat: parsing \"lots\": invalid "
       "syntax"},
      {"limits.conf absent", fileNr, fileMax, nullptr,
       "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open "},
      {"limit unlimited", fileNr, fileMax, "* hard nofile unlimited\n",
       "[funcs][OpenFileNum] open file max local ParseFloat error: strconv.ParseFloat: parsing \"unlimited\": "
       "invalid syntax"},
      {"limit zero", fileNr, fileMax, "* hard nofile 0\n", "[funcs][OpenFileNum] open file max is 0, no used fraction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root({{"/proc/sys/fs/file-nr", c.fileNr},
                   {"/proc/sys/fs/file-max", c.fileMax},
                   {"/etc/security/limits.conf", c.limits}});
    LogReader logs;
    EXPECT_FALSE(OpenFileNum(root.host()).has_value());
    // The expected texts for missing files stop at "err: open " because the path that follows
    // contains the random directory name.
    EXPECT_TRUE(logs.Contains("[ERROR]" + c.log)) << logs.Text();
  }
}

TEST(OpenFileNum, AbsentLimitsConfFixtureSendsNothing) {
  LogReader logs;
  EXPECT_FALSE(OpenFileNum(FixtureHost("proc-openfile-no-limits")).has_value());
  // The message first names the file by its fixed path, then the open error gives the path really
  // tried, under the fixture root.
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open " +
                            FixturePath("proc-openfile-no-limits") +
                            "/etc/security/limits.conf: No such file or directory"));
}

// Mode 0 yields the fields of the first line, mode 1 those of the line that sets the limit for all
// users; mode 2 is an error. LimitUnable() must return the same object each time, since the checks
// compare pointers and not messages.
TEST(GetSysOpenFileStat, ModesAndLimitUnableByIdentity) {
  std::string limits = FixturePath("proc-openfile-hard/etc/security/limits.conf");
  FileFields hard = getSysOpenFileStat(limits, 1);
  ASSERT_EQ(hard.err, nullptr);
  EXPECT_EQ(hard.fields, (std::vector<std::string>{"*", "hard", "nofile", "65535"}));

  FileFields first = getSysOpenFileStat(FixturePath("proc-openfile-hard/proc/sys/fs/file-nr"), 0);
  ASSERT_EQ(first.err, nullptr);
  EXPECT_EQ(first.fields, (std::vector<std::string>{"3000", "0", "9223372036854775807"}));

  // Finding no qualifying line is reported as an error too, yet OpenFileNum falls back to file-max
  // on this same fixture, so this error has to stay distinguishable from real failures.
  FileFields none = getSysOpenFileStat(FixturePath("proc-openfile-commented/etc/security/limits.conf"), 1);
  EXPECT_EQ(none.err, LimitUnable());
  EXPECT_EQ(none.err->message, "/etc/security/limits.conf is commented, limit unable");

  FileFields badMode = getSysOpenFileStat(limits, 2);
  ASSERT_NE(badMode.err, nullptr);
  EXPECT_EQ(badMode.err->message, "bad mode");
  EXPECT_NE(badMode.err, LimitUnable());
}

TEST(OpenFileNum, ReadsThisHostWhenLimitsConfExists) {
  // Without the file OpenFileNum returns no value, as the absent-file case shows, so the test
  // cannot pass on such a host.
  if (!std::filesystem::exists("/etc/security/limits.conf")) {
    GTEST_SKIP() << "no /etc/security/limits.conf on this host";
  }
  CollectResult values = OpenFileNum(sys::HostPaths{});
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 3u);
}

}  // namespace
}  // namespace agent::funcs
