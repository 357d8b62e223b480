// The manual page agent(8) names every option the command line knows.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent/cmdline.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

// The option names of the usage text ("  -c string", "  -t\t...").
std::set<std::string> UsageOptions() {
  const std::string usage = Usage("agent", "/d/etc/cfg.json");
  std::set<std::string> names;
  const std::regex option(R"(\n  -([A-Za-z]+))");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(ManualPageTest, DescribesEveryOption) {
  const std::string page = ReadFile(SourceDir() + "/packaging/agent.8");
  ASSERT_FALSE(page.empty());
  const std::set<std::string> options = UsageOptions();
  ASSERT_GE(options.size(), 8u);
  for (const std::string& name : options) {
    // roff writes a dash as "\-"; a long name may come with two.
    const bool described = page.find("\\-" + name) != std::string::npos;
    EXPECT_TRUE(described) << "-" << name << " is not in packaging/agent.8";
  }
}

}  // namespace
}  // namespace agent::testing
