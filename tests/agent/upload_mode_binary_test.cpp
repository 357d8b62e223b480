// Runs the real agent binary in upload mode ("-u" with "-d").

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/log_reader.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

// The example configuration with its API on `port`, everything kept in `dir`.
std::string ConfigWithPort(const TempDir& dir, int port) {
  // "ip" is loopback, the address the test's own server binds, so the upload can reach it there.
  auto cfg = nlohmann::json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
  cfg["ip"] = "127.0.0.1";
  cfg["http"]["listen_port"] = port;
  cfg["log"]["logdir"] = dir.Join("log");
  std::string path = dir.Join("cfg.json");
  WriteFile(path, cfg.dump(2));
  return path;
}

TEST(UploadModeBinaryTest, PostsToTheRunningAgentsApiAndExitsWithItsVerdict) {
  httplib::Server api;
  api.Post("/api/update", [](const httplib::Request& req, httplib::Response& res) {
    // The raw body is searched, so the data must arrive with exactly this spelling; a space after
    // the colon would give 400.
    const bool numeric = req.body.find("\"Value\":1") != std::string::npos;
    res.status = numeric ? 200 : 400;
    res.set_content(numeric ? "success" : "value type is not float64 or string", "text/plain");
  });
  // Binding first makes the port known for the configuration and lets connections queue before the
  // thread accepts them.
  const int port = api.bind_to_any_port("127.0.0.1");
  std::thread serving([&api] { api.listen_after_bind(); });

  TempDir dir;
  const std::string cfg = ConfigWithPort(dir, port);
  auto ok =
      RunProcess({AgentBinary(), "-c", cfg, "-u", "-d", R"([{"Metric":"a.b","Endpoint":"h","Value":1}])"}, dir.path());
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.out, "success\n");

  auto refused = RunProcess({AgentBinary(), "-c", cfg, "-u", "-d", R"([{"Metric":"a.b","Endpoint":"h","Value":true}])"},
                            dir.path());
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "error: value type is not float64 or string\n");

  // stop() does nothing on a server that is not yet running, and join() would then wait forever.
  WaitUntil([&api] { return api.is_running(); });
  api.stop();
  serving.join();
}

TEST(UploadModeBinaryTest, ShortDataAndBadConfigurationEndWithStatusOne) {
  TempDir dir;
  // No server runs for this test; the expected text shows the data is refused as input rather than
  // by a failed connection.
  auto shortData = RunProcess({AgentBinary(), "-c", ConfigWithPort(dir, 1), "-u", "-d", "[]"}, dir.path());
  EXPECT_EQ(shortData.exitStatus, 1);
  EXPECT_EQ(shortData.out, "invalid input []\n");

  // The data is too short here as well, yet nothing is printed about it, so the configuration is
  // loaded first.
  auto noConfig = RunProcess({AgentBinary(), "-c", dir.Join("missing.json"), "-u", "-d", "[]"}, dir.path());
  EXPECT_EQ(noConfig.exitStatus, 1);
  EXPECT_EQ(noConfig.out, "");
}

}  // namespace
}  // namespace agent::testing
