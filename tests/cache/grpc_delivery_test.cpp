// The delivery path against real transfer calls and in-process servers on
// loopback.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cache/delivery.h"
#include "cache/flusher.h"
#include "cache/resender.h"
#include "cache/spill_writer.h"
#include "delivery_fixture.h"
#include "grpc/discovery.h"
#include "grpc/grpc_cache.h"
#include "grpc/transfer.h"
#include "metrics/gauges.h"
#include "proto/json.h"
#include "proto/orvane3.grpc.pb.h"

namespace agent::cache::testing {
namespace {

// A transfer server that records what it receives and can be told to refuse.
class RecordingTransfer final : public orvane3::Transfer::Service {
 public:
  ::grpc::Status Update(::grpc::ServerContext*, const orvane3::TransferRequest* req,
                        orvane3::TransferResponse* rsp) override {
    // gRPC calls this on its own threads while the test thread reads the records, hence the lock.
    // A refused call returns before anything is recorded, so the records cover accepted calls
    // alone.
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_) {
      return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "refusing");
    }
    requests_.push_back(static_cast<std::size_t>(req->metricvalues_size()));
    for (const auto& v : req->metricvalues()) {
      // Counts by metric and timestamp, so a value delivered twice shows as 2 instead of going
      // unnoticed.
      ++received_[v.metric() + "@" + std::to_string(v.timestamp())];
    }
    rsp->set_total(req->metricvalues_size());
    return ::grpc::Status::OK;
  }

  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = refuse;
  }
  std::vector<std::size_t> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Metric and timestamp -> times received.
  std::map<std::string, int> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  bool refuse_ = false;
  std::vector<std::size_t> requests_;
  std::map<std::string, int> received_;
};

class Server {
 public:
  Server() {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart writes to port_.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~Server() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  RecordingTransfer& service() { return service_; }

 private:
  // Declared ahead of server_ so that it is destroyed after it: the server uses the service
  // without owning it.
  RecordingTransfer service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// Builds the same metric@timestamp keys as RecordingTransfer. For a batch of distinct metrics,
// equal maps mean that its values arrived exactly once and nothing else did.
std::map<std::string, int> keysOf(const Batch& batch) {
  std::map<std::string, int> keys;
  for (const auto& v : batch) {
    ++keys[v->metric() + "@" + std::to_string(v->timestamp())];
  }
  return keys;
}

class GrpcDeliveryTest : public DeliveryTest {
 protected:
  GrpcDeliveryTest() : states_(clock_), spill_(env_, states_), queue_(NewReceiveData(100)) {
    // client_ is still empty here; the lambdas look it up when they are called, after this
    // constructor has filled it.
    env_.update = [this](const Batch& values, int attempt) { return client_->Update(values, attempt); };
    env_.updateGray = [this](const Batch& values) { return client_->UpdateGary(values); };
    Configure([this](config::GlobalConfig& cfg) {
      cfg.transfer->addr = primary_server_.addr();
      cfg.transfer->timeout = 2;
      cfg.transfer->gray = "transfergray";
    });
    auto discovery = std::make_shared<grpc::Discovery>();
    const int grayPort = gray_server_.port();
    // The primary server is reached by its configured address, the gray one by name through this
    // stub. Other names get an empty host and port 0.
    discovery->getInstance = [grayPort](const std::string& name) -> std::pair<std::string, int64_t> {
      if (name == grpc::kTransferGrayName) {
        return {"127.0.0.1", grayPort};
      }
      return {"", 0};
    };
    discovery->getAllInstance = [](const std::string&) -> Result<std::vector<::nameservice::NameNodeContent>> {
      return std::vector<::nameservice::NameNodeContent>{};
    };
    pool_ = std::make_unique<grpc::GrpcCache>(config_, discovery);
    client_ = std::make_unique<grpc::TransferClient>(config_, *pool_, discovery, stats_, gauges_);
  }

  metrics::Gauges gauges_;
  std::unique_ptr<grpc::GrpcCache> pool_;
  // Declared after the pool and the gauges it is given, so that it is destroyed before them.
  std::unique_ptr<grpc::TransferClient> client_;
  Server primary_server_;
  Server gray_server_;
  FileStateMap states_;
  SpillWriter spill_;
  DeliveryState state_;
  std::shared_ptr<ReceiveData> queue_;
};

TEST_F(GrpcDeliveryTest, ARefusedBatchIsSpilledAndTheResenderDeliversEveryValueLater) {
  Flusher flusher(env_, *queue_, spill_, state_);
  primary_server_.service().Refuse(true);
  Batch batch = Values(2500, "cpu.idle");
  for (const auto& v : batch) {
    flusher.appendData(v);
  }
  flusher.sendData();
  EXPECT_EQ(state_.FailedCount.load(), 3);
  // The flusher sends the batch whole, 2500 values in one request; the chunks of 1000, 1000 and
  // 500 further down come from the resender.
  EXPECT_EQ(gray_server_.service().Requests(), std::vector<std::size_t>{2500}) << "the gray copy went through";
  ASSERT_EQ(Entries(dataDir()).size(), 1u);

  primary_server_.service().Refuse(false);
  // 61 seconds puts the file past the splittime of 60, when the resender takes it, and far below
  // the retentiontime of 3600.
  clock_.Advance(std::chrono::seconds(61));
  std::atomic<int64_t> latest{0};
  Resender(env_, states_, latest).Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_server_.service().Requests(), (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(primary_server_.service().Received(), keysOf(batch));
  EXPECT_TRUE(Entries(dataDir()).empty());
}

TEST_F(GrpcDeliveryTest, TheGrayResenderSendsToTheGrayCluster) {
  std::filesystem::create_directories(grayDir());
  Batch batch = Values(30, "mem.used");
  spill_.startToStore(grayDir(), batch);
  clock_.Advance(std::chrono::seconds(61));
  std::atomic<int64_t> latest{0};
  // The direction decides which cluster is called: kGray goes through updateGray, and the primary
  // server must see no request.
  Resender(env_, states_, latest).Pass(grayDir(), Direction::kGray);
  EXPECT_EQ(gray_server_.service().Received(), keysOf(batch));
  EXPECT_TRUE(primary_server_.service().Requests().empty());
  EXPECT_TRUE(Entries(grayDir()).empty());
}

TEST_F(GrpcDeliveryTest, AnUnreachableServerCountsRetriesAndSpills) {
  int deadPort = 0;
  {
    // Starting a server and destroying it at the end of the block yields a port number that was
    // just free and has no listener now.
    Server dead;
    deadPort = dead.port();
  }
  Configure([&](config::GlobalConfig& cfg) {
    cfg.transfer->addr = "127.0.0.1:" + std::to_string(deadPort);
    cfg.transfer->gray = "";
  });
  const int64_t retries = stats_.TransferRetryNum.load();
  Flusher flusher(env_, *queue_, spill_, state_);
  for (const auto& v : Values(10)) {
    flusher.appendData(v);
  }
  flusher.sendData();
  // Three attempts make two retries; the first attempt is not counted.
  EXPECT_EQ(stats_.TransferRetryNum.load() - retries, 2);
  ASSERT_EQ(Entries(dataDir()).size(), 1u);
  EXPECT_EQ(Lines(dataDir() + "/" + Entries(dataDir())[0]).size(), 10u);
}

// Holds every call until the caller cancels it.
class StallingTransfer final : public orvane3::Transfer::Service {
 public:
  ::grpc::Status Update(::grpc::ServerContext* ctx, const orvane3::TransferRequest*,
                        orvane3::TransferResponse*) override {
    entered.store(true);
    // The handler has no answer of its own to give, so the call stays open until it is cancelled
    // or its deadline passes.
    while (!ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "cancelled");
  }
  std::atomic<bool> entered{false};
};

TEST_F(GrpcDeliveryTest, AStopCancelsTheCallInFlightAndSpillsItsBatch) {
  StallingTransfer stalling;
  int port = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&stalling);
  auto server = builder.BuildAndStart();
  Configure([&](config::GlobalConfig& cfg) {
    cfg.transfer->addr = "127.0.0.1:" + std::to_string(port);
    cfg.transfer->timeout = 600;  // far beyond the stop budget
    cfg.transfer->gray = "";
  });
  // Gives the stop a way to reach a call in flight; without it the timeout of 600 would hold the
  // flush far beyond the stop's budget of 120 seconds.
  env_.cancelCalls = [this] { client_->CancelTransferCalls(); };
  Delivery delivery(env_, queue_);
  for (const auto& v : Values(10, "mem.used")) {
    delivery.flusher().appendData(v);
  }
  std::thread flush([&] { delivery.flusher().sendData(); });
  // Waits until the server has the call, otherwise the stop could come before there is anything to
  // cancel.
  while (!stalling.entered.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Measured on the real clock, because the gRPC call waits in real time, which the fake clock
  // does not show.
  const auto start = std::chrono::steady_clock::now();
  delivery.Stop(std::chrono::seconds(120));
  // Joined before the directory is read, so that the flush has finished whatever it still had to
  // write.
  flush.join();
  // The cancelled call ends the stop long before its budget runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(Entries(dataDir()).size(), 1u);
  EXPECT_EQ(Lines(dataDir() + "/" + Entries(dataDir())[0]).size(), 10u);
  EXPECT_EQ(log_.Text().find("are lost"), std::string::npos) << log_.Text();

  // A deadline of now cancels whatever is still open, so the shutdown does not wait for a handler
  // to finish by itself.
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace agent::cache::testing
