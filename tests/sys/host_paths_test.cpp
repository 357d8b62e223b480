/*
 * Checks how a root directory and a relative path are joined, for the three roots that a HostPaths
 * value holds. Default roots give the machine's own paths, and other roots redirect the same
 * lookups elsewhere, for example to a fixture tree.
 */
#include "sys/host_paths.h"

#include <gtest/gtest.h>

namespace agent::sys {
namespace {

TEST(HostPathsTest, DefaultsAreTheHostsOwn) {
  HostPaths paths;
  EXPECT_EQ(paths.Proc("stat"), "/proc/stat");
  EXPECT_EQ(paths.Sys("block/sda/stat"), "/sys/block/sda/stat");
  EXPECT_EQ(paths.Root("etc/ssh/sshd_config"), "/etc/ssh/sshd_config");
}

TEST(HostPathsTest, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* root;
    const char* rel;
    const char* want;
  } cases[] = {
      {"/proc", "stat", "/proc/stat"},
      {"/proc", "/stat", "/proc/stat"},
      {"/proc/", "stat", "/proc/stat"},
      {"/proc//", "//stat", "/proc/stat"},
      {"/host/proc", "net/dev", "/host/proc/net/dev"},
      {"/", "etc/ssh/sshd_config", "/etc/ssh/sshd_config"},
      {"/", "/etc/ssh/sshd_config", "/etc/ssh/sshd_config"},
      {"//", "etc", "/etc"},
      {"/host/", "/etc", "/host/etc"},
      {"fixtures/root", "etc", "fixtures/root/etc"},
      {"/proc", "", "/proc"},
      {"/proc/", "/", "/proc"},
      {"/", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.rel);
    HostPaths paths{c.root, c.root, c.root};
    EXPECT_EQ(paths.Proc(c.rel), c.want);
    EXPECT_EQ(paths.Sys(c.rel), c.want);
    EXPECT_EQ(paths.Root(c.rel), c.want);
  }
}

TEST(HostPathsTest, EachRootServesItsOwnFamily) {
  // Three different roots would reveal a lookup that uses the wrong one.
  HostPaths paths{"/a", "/b", "/c"};
  EXPECT_EQ(paths.Proc("x"), "/a/x");
  EXPECT_EQ(paths.Sys("x"), "/b/x");
  EXPECT_EQ(paths.Root("x"), "/c/x");
}

}  // namespace
}  // namespace agent::sys
