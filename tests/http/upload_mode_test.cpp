#include "http/upload_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>

#include "config/global_config.h"
#include "push_env.h"

namespace agent::http {
namespace {

using testing::LoopbackServer;

constexpr char kBody[] = R"([{"Metric":"app.qps","Endpoint":"web-1","Value":1}])";

// An agent API stand-in that records what it receives and answers as told.
class RecordingApi {
 public:
  RecordingApi()
      : server_([this](Router& r) {
          r.Post("/api/update", [this](const Request& req, Response& res) {
            std::lock_guard lock(mu_);
            ++requests_;
            body_ = req.body;
            contentType_ = req.get_header_value("Content-Type");
            res.status = status_;
            res.set_content(answer_, "text/plain");
          });
        }) {}

  void AnswerWith(int status, std::string answer) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(answer);
  }
  config::GlobalConfig Config() const {
    config::GlobalConfig cfg;
    cfg.http = config::HttpSection{};
    cfg.http->listen_port = server_.port();
    return cfg;
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string contentType() const {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "success";
  int requests_ = 0;
  std::string body_, contentType_;
  LoopbackServer server_;  // last: stopped before the state it uses goes
};

TEST(UploadModeTest, PostsTheDataToTheAgentsOwnPushEndpoint) {
  RecordingApi api;
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), kBody, out), 0);
  EXPECT_EQ(out.str(), "success\n");
  EXPECT_EQ(api.body(), kBody);
  EXPECT_EQ(api.contentType(), "application/json");
}

TEST(UploadModeTest, AnyOtherStatusIsAnErrorWithTheAnswersText) {
  RecordingApi api;
  api.AnswerWith(400, "value type is not float64 or string");
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), kBody, out), 1);
  EXPECT_EQ(out.str(), "error: value type is not float64 or string\n");
}

TEST(UploadModeTest, ShortDataIsRefusedWithoutAnyRequest) {
  RecordingApi api;
  for (const std::string& data : {std::string(), std::string("{}"), std::string(31, 'x')}) {
    std::ostringstream out;
    EXPECT_EQ(Update(api.Config(), data, out), 1);
    EXPECT_EQ(out.str(), "invalid input " + data + "\n");
  }
  EXPECT_EQ(api.requests(), 0);
  // 32 bytes are enough to be sent.
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), std::string(32, 'x'), out), 0);
  EXPECT_EQ(api.requests(), 1);
}

TEST(UploadModeTest, ARefusedConnectionIsAnError) {
  config::GlobalConfig cfg;
  {
    RecordingApi gone;
    cfg = gone.Config();
  }  // nothing listens on its port any more
  std::ostringstream out;
  EXPECT_EQ(Update(cfg, kBody, out), 1);
  const std::string prefix =
      "error: Post \"http://127.0.0.1:" + std::to_string(cfg.Http().listen_port) + "/api/update\": ";
  EXPECT_EQ(out.str().rfind(prefix, 0), 0u) << out.str();
}

}  // namespace
}  // namespace agent::http
