// What the configuration check learns from the decoder beyond its first error:
// every key that matches nothing, with the key most likely meant, and every
// value of the wrong type, while the loader's verdict stays the same.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "config/config_json.h"
#include "support/paths.h"

namespace agent::config {
namespace {

std::vector<std::string> Described(const DecodeFindings& findings) {
  std::vector<std::string> out;
  for (const UnknownKey& u : findings.unknownKeys) out.push_back(u.section + "|" + u.key + "|" + u.suggestion);
  return out;
}

TEST(DecodeFindingsTest, UnknownKeysNameTheirPlaceAndTheNearestKnownKey) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> unknown;  // section|key|suggestion
  } cases[] = {
      {"a doubled letter at the top", R"({"intervall": {}})", {"|intervall|interval"}},
      {"a doubled letter in a section", R"({"transfer": {"intervall": 5}})", {"\"transfer\"|intervall|interval"}},
      {"swapped letters", R"({"http": {"listen_prot": 1}})", {"\"http\"|listen_prot|listen_port"}},
      {"a missing letter, other case", R"({"log": {"LogSiz": 1}})", {"\"log\"|LogSiz|logsize"}},
      {"nothing near", R"({"zookeeper_servers": "a:1"})", {"|zookeeper_servers|"}},
      {"in a list section item", R"({"monitor": {"processes": [{"name": "a", "typ": 1}]}})",
       {"\"monitor\".\"processes\"[0]|typ|type"}},
      {"in a nested list section", R"({"collector": {"filesys": {"mountPoint": {"whitelist": [], "blaklist": []}}}})",
       {"\"collector\".\"filesys\".\"mountPoint\"|blaklist|blacklist"}},
      {"several at once", R"({"ipp": "", "log": {"loglvel": "INFO", "logdir": "x"}})",
       // A section's own keys are reported when it is decoded, before the top's.
       {"\"log\"|loglvel|loglevel", "|ipp|ip"}},
      {"keys in any letter case are known", R"({"PLUGIN": {"Wget": ""}, "Transfer": {"ADDR": ""}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeFindings findings;
    auto parsed = ParseConfig(c.text, &findings);
    // The loader ignores unknown keys, with or without the findings.
    EXPECT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_TRUE(ParseConfig(c.text).ok());
    EXPECT_EQ(Described(findings), c.unknown);
    EXPECT_TRUE(findings.errors.empty());
  }
}

TEST(DecodeFindingsTest, EveryValueOfTheWrongTypeIsNamedAndTheOthersAreKept) {
  const char* text = R"({
    "ip": 5,
    "zk": "a:1",
    "log": {"logsize": "50", "logdir": "/var/log/x", "loglevel": 3},
    "monitor": {"processes": [{"name": "a", "type": "one"}, {"name": "b", "type": 2}], "ports": [80]},
    "http": {"listen_port": 1.5, "enabled": true}
  })";
  // Errors come in the order of the file format's keys.
  auto plain = ParseConfig(text);
  ASSERT_FALSE(plain.ok());
  DecodeFindings findings;
  auto parsed = ParseConfig(text, &findings);
  ASSERT_FALSE(parsed.ok());
  // The same verdict and message as without the findings: the first error.
  EXPECT_EQ(parsed.error().message, plain.error().message);
  EXPECT_EQ(findings.errors, (std::vector<std::string>{
                                 "\"ip\": want a text, have an integer",
                                 "\"log\".\"logsize\": want a 64-bit integer, have a text",
                                 "\"log\".\"loglevel\": want a text, have an integer",
                                 "\"http\".\"listen_port\": want a 64-bit integer, have a fraction (1.5)",
                                 "\"monitor\".\"processes\"[0].\"type\": want a 32-bit integer, have a text",
                             }));
  ASSERT_TRUE(findings.partial);
  EXPECT_EQ(findings.partial->zk, "a:1");
  EXPECT_EQ(findings.partial->Log().logdir, "/var/log/x");
  EXPECT_TRUE(findings.partial->Http().enabled);
  EXPECT_EQ(findings.partial->Monitor().ports, std::vector<uint32_t>{80});
  ASSERT_EQ(findings.partial->Monitor().processes.size(), 1u);
  EXPECT_EQ(findings.partial->Monitor().processes[0].name, "b");
}

TEST(DecodeFindingsTest, ShippedConfigurationsHaveNoUnknownKey) {
  for (const char* file : {"/etc/cfg.example.json", "/etc/cfg.local.json"}) {
    SCOPED_TRACE(file);
    auto text = file::ToString(testing::SourceDir() + file);
    ASSERT_TRUE(text.ok());
    DecodeFindings findings;
    EXPECT_TRUE(ParseConfig(text.value(), &findings).ok());
    EXPECT_TRUE(findings.unknownKeys.empty()) << findings.unknownKeys.front().key;
  }
}

}  // namespace
}  // namespace agent::config
