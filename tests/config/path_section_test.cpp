// The "path" section: where the host's procfs, sysfs and root filesystem are.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_json.h"
#include "sys/host_paths.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT and not ASSERT, because ASSERT may only stand in a function that returns nothing.
// After a failed parse it hands back an empty record, so the caller goes on without reading a
// value that is not there.
GlobalConfig parseOk(const std::string& text) {
  auto parsed = ParseConfig(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  return parsed.ok() ? parsed.value() : GlobalConfig{};
}

TEST(PathSectionTest, DecodesTheThreeRootsWithoutRegardToCase) {
  GlobalConfig c = parseOk(R"({"PATH": {"ProcFS": "/host/proc", "sysfs": "/host/sys", "ROOTFS": "/host"}})");
  ASSERT_TRUE(c.path);
  EXPECT_EQ(c.path->procfs, "/host/proc");
  EXPECT_EQ(c.path->sysfs, "/host/sys");
  EXPECT_EQ(c.path->rootfs, "/host");

  // The record keeps what the file says: no defaults while reading.
  GlobalConfig partial = parseOk(R"({"path": {"rootfs": "/host", "sysfs": null}})");
  ASSERT_TRUE(partial.path);
  EXPECT_EQ(partial.path->procfs, "");
  // A null reads like a missing key, so "sysfs" is empty here just as "procfs" is. The same holds
  // for the section as a whole in the last check.
  EXPECT_EQ(partial.path->sysfs, "");
  EXPECT_EQ(partial.path->rootfs, "/host");

  EXPECT_FALSE(parseOk("{}").path);
  EXPECT_FALSE(parseOk(R"({"path": null})").path);
}

TEST(PathSectionTest, WrongTypesMakeTheWholeFileInvalid) {
  // The last row writes the key as "RootFS", yet the message says "rootfs": errors use the
  // format's own spelling, not the file's.
  struct Case {
    const char* text;
    const char* wantInMessage;
  } cases[] = {
      {R"({"path": "/proc"})", R"("path": want an object, have a text)"},
      {R"({"path": {"procfs": 1}})", R"("path"."procfs": want a text, have an integer)"},
      {R"({"path": {"sysfs": ["/sys"]}})", R"("path"."sysfs": want a text, have a list)"},
      {R"({"path": {"RootFS": false}})", R"("path"."rootfs": want a text, have a boolean)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConfig(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message, HasSubstr(c.wantInMessage));
  }
}

TEST(PathSectionTest, WrittenAfterResendAsTheFileSaysIt) {
  // A section that is present is written with all three keys, empty ones included, while an absent
  // one is written as null. The text to match starts at "resend" because the position of the
  // section is part of the check.
  EXPECT_THAT(ToJson(parseOk(R"({"path": {"sysfs": "/s"}})")),
              HasSubstr(R"("resend":null,"path":{"procfs":"","sysfs":"/s","rootfs":""},)"));
  EXPECT_THAT(ToJson(GlobalConfig{}), HasSubstr(R"("resend":null,"path":null,)"));
}

TEST(PathSectionTest, EmptyOrAbsentRootsMeanTheHostsOwn) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;  // procfs, sysfs, rootfs
  } cases[] = {
      {"no section", "{}", {"/proc", "/sys", "/"}},
      {"empty section", R"({"path": {}})", {"/proc", "/sys", "/"}},
      {"empty values", R"({"path": {"procfs": "", "sysfs": "", "rootfs": ""}})", {"/proc", "/sys", "/"}},
      {"one root set", R"({"path": {"sysfs": "/host/sys"}})", {"/proc", "/host/sys", "/"}},
      {"all set", R"({"path": {"procfs": "/a", "sysfs": "/b", "rootfs": "/c"}})", {"/a", "/b", "/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults come in at this step and not in ParseConfig, and each root gets its own: with
    // only sysfs set to "/host/sys", the others are still "/proc" and "/". An empty value counts
    // as not set.
    sys::HostPaths paths = sys::HostPathsFrom(parseOk(c.text));
    EXPECT_EQ((std::vector<std::string>{paths.procfs, paths.sysfs, paths.rootfs}), c.want);
  }
  sys::HostPaths host = sys::HostPathsFrom(parseOk(R"({"path": {"rootfs": "/host/"}})"));
  // The slash at the end of "/host/" is not doubled when a path is joined to it.
  EXPECT_EQ(host.Root("etc/ssh/sshd_config"), "/host/etc/ssh/sshd_config");
  // Moving the root filesystem does not move procfs; a host mounted below /host needs both set.
  EXPECT_EQ(host.Proc("stat"), "/proc/stat");
}

}  // namespace
}  // namespace agent::config
