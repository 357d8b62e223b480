// Values per second through the delivery path, next to the raw ceiling of the
// same gRPC call made by a minimal client against the same loopback server,
// and the disk spill's write and read rates.
//
// The server is `transfer-sink` when AGENT_BENCH_SINK=host:port names a
// running one, otherwise an in-process server on 127.0.0.1.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cache/consumer.h"
#include "cache/delivery_env.h"
#include "cache/flusher.h"
#include "cache/receive_data.h"
#include "cache/resender.h"
#include "cache/spill_writer.h"
#include "config/config.h"
#include "grpc/discovery.h"
#include "grpc/channel.h"
#include "grpc/grpc_cache.h"
#include "grpc/rpc.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/orvane3.grpc.pb.h"

namespace {

using agent::MetricValue;
using agent::MetricValuePtr;
using agent::cache::Batch;

constexpr int kBatch = 1000;

// A sink that only counts what it receives.
class CountingTransfer final : public orvane3::Transfer::Service {
 public:
  ::grpc::Status Update(::grpc::ServerContext*, const orvane3::TransferRequest* req,
                        orvane3::TransferResponse* rsp) override {
    rsp->set_total(req->metricvalues_size());
    received.fetch_add(req->metricvalues_size());
    return ::grpc::Status::OK;
  }
  std::atomic<int64_t> received{0};
};

struct Sink {
  std::string addr;
  CountingTransfer service;  // counts only for the in-process server
  std::unique_ptr<::grpc::Server> server;
};

Sink& sink() {
  static Sink* s = [] {
    auto* made = new Sink;
    if (const char* external = std::getenv("AGENT_BENCH_SINK")) {
      made->addr = external;
      return made;
    }
    int port = 0;
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&made->service);
    made->server = builder.BuildAndStart();
    made->addr = "127.0.0.1:" + std::to_string(port);
    return made;
  }();
  return *s;
}

MetricValuePtr value(int i) {
  auto v = std::make_shared<MetricValue>();
  v->set_metric("cpu.core.idle");
  v->set_endpoint("10.20.30.40");
  v->set_tags("core=" + std::to_string(i % 64) + ",host=bench");
  v->set_value(97.3 + i % 10);
  v->set_timestamp(1700000000 + i);
  v->set_metrictype("gauge");
  v->set_frequency(10);
  return v;
}

Batch values(int n) {
  Batch batch;
  batch.reserve(n);
  for (int i = 0; i < n; ++i) {
    batch.push_back(value(i));
  }
  return batch;
}

// What the agent hands the delivery path, built once for every benchmark: the
// configuration, statistics and gauges, and the transfer client on its pool.
struct AgentParts {
  agent::config::Source config;
  agent::metrics::Stats stats;
  agent::metrics::Gauges gauges;
  // Never asked: the sink is a fixed address and there is no gray cluster.
  std::shared_ptr<const agent::grpc::Discovery> discovery = std::make_shared<const agent::grpc::Discovery>();
  agent::grpc::GrpcCache pool{config, discovery};
  agent::grpc::TransferClient transfer{config, pool, discovery, stats, gauges};
};

AgentParts& parts() {
  static AgentParts* p = new AgentParts;
  return *p;
}

void configure(const std::string& dataDir) {
  static bool logged = [] {
    agent::log::InitLogger((std::filesystem::temp_directory_path() / "bench_delivery_log").string(), "bench_", ".log",
                           50, "ERROR");
    return true;
  }();
  (void)logged;
  auto cfg = std::make_shared<agent::config::GlobalConfig>();
  cfg->ip = "10.20.30.40";
  cfg->transfer = agent::config::TransferSection{};
  cfg->transfer->addr = sink().addr;
  cfg->transfer->timeout = 10;
  cfg->transfer->token = "0123456789";
  cfg->package = agent::config::PackageSection{.size = kBatch, .frequency = 1, .queuelen = 20000};
  cfg->resend = agent::config::ResendSection{
      .enabled = true, .splittime = 60, .retentiontime = 3600, .datadir = dataDir, .datadirgray = dataDir + "gray"};
  parts().config.Set(cfg);
}

std::string tempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bench_delivery_XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A temporary directory for the spill of one benchmark, removed at its end.
struct ScopedDir {
  std::string path = tempDir();
  ~ScopedDir() { std::filesystem::remove_all(path); }
};

// A process-wide environment bound to the real transfer calls; pauses take no time.
agent::cache::DeliveryEnv& realEnv() {
  static agent::cache::DeliveryEnv* env = [] {
    auto* e = new agent::cache::DeliveryEnv;
    static agent::cache::Pauser pauser([](std::chrono::nanoseconds) {});
    AgentParts& p = parts();
    e->update = [&p](const Batch& b, int attempt) { return p.transfer.Update(b, attempt); };
    e->updateGray = [&p](const Batch& b) { return p.transfer.UpdateGary(b); };
    e->config = &p.config;
    e->stats = &p.stats;
    e->clock = &agent::SystemClock();
    e->randInt = [](int) { return 0; };
    e->pauser = &pauser;
    return e;
  }();
  return *env;
}

// The ceiling: a prebuilt 1000-value request sent over one channel.
void BM_RawUpdate(benchmark::State& state) {
  ScopedDir dir;
  configure(dir.path + "/data");
  auto channel = ::grpc::CreateChannel(sink().addr, ::grpc::InsecureChannelCredentials());
  auto stub = orvane3::Transfer::NewStub(channel);
  orvane3::TransferRequest req;
  req.set_ip("10.20.30.40");
  req.set_token("0123456789");
  for (const auto& v : values(kBatch)) {
    *req.add_metricvalues() = *v;
  }
  for (auto _ : state) {
    req.set_sessionid("00000000-0000-4000-8000-000000000000");
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    orvane3::TransferResponse rsp;
    ::grpc::Status status = stub->Update(&ctx, req, &rsp);
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawUpdate)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3);

// The same prebuilt request over the agent's own HTTP/2 client, on one
// connection. With AGENT_BENCH_SINK the process CPU time is the client's alone.
void BM_OwnRawUpdate(benchmark::State& state) {
  ScopedDir dir;
  configure(dir.path + "/data");
  auto channel = agent::grpc::Dial(sink().addr, agent::grpc::DialKind::kPooled);
  if (!channel) {
    state.SkipWithError(channel.error().message.c_str());
    return;
  }
  orvane3::TransferRequest req;
  req.set_ip("10.20.30.40");
  req.set_token("0123456789");
  for (const auto& v : values(kBatch)) {
    *req.add_metricvalues() = *v;
  }
  for (auto _ : state) {
    req.set_sessionid("00000000-0000-4000-8000-000000000000");
    orvane3::TransferResponse rsp;
    const agent::grpc::RpcStatus status = agent::grpc::UnaryCall(
        *channel.value(), agent::grpc::kTransferUpdate, req, rsp, agent::grpc::DeadlineIn(10, 10));
    if (!status.ok()) {
      state.SkipWithError(status.message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OwnRawUpdate)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3);

// The transfer call of the flush on its own: the request is built from the
// batch's values on every call, as the flush does.
void BM_UpdateCall(benchmark::State& state) {
  ScopedDir dir;
  configure(dir.path + "/data");
  Batch batch = values(kBatch);
  for (auto _ : state) {
    agent::Status status = parts().transfer.Update(batch, 0);
    if (!status.ok()) {
      state.SkipWithError(status.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpdateCall)->UseRealTime()->MinTime(3);

// A collection cycle hands all its values to the send queue in one put, so
// the producers below put their input as cycles of this many values.
constexpr std::size_t kCycle = 100;

void putAsCycles(agent::cache::ReceiveData& queue, const Batch& input) {
  for (std::size_t at = 0; at < input.size(); at += kCycle) {
    const auto first = input.begin() + static_cast<std::ptrdiff_t>(at);
    queue.AddAll(Batch(first, first + static_cast<std::ptrdiff_t>(std::min(kCycle, input.size() - at))));
  }
}

// The send queue, the consumer on a thread of its own and the flush, sending
// with `env`'s update. The producer waits for what went through on a condition
// the update signals once a batch: polling for it would take the cores the
// path under test runs on.
class QueueAndFlush {
 public:
  explicit QueueAndFlush(agent::cache::DeliveryEnv env) : env_(std::move(env)) {
    env_.update = [this, send = env_.update](const Batch& b, int attempt) {
      agent::Status status = send(b, attempt);
      if (status.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ += static_cast<int64_t>(b.size());
        wake_.notify_one();
      }
      return status;
    };
    consumerTask_ = std::thread([this] {
      while (!done_.load()) {
        consumer_.Consume(20000, std::chrono::milliseconds(20));
      }
    });
  }
  ~QueueAndFlush() {
    done_.store(true);
    consumerTask_.join();
  }

  // Puts `input` as collection cycles and returns once all of it went through.
  void PutAndWait(const Batch& input) {
    std::unique_lock<std::mutex> lock(mu_);
    const int64_t target = sent_ + static_cast<int64_t>(input.size());
    lock.unlock();
    putAsCycles(*queue_, input);
    lock.lock();
    wake_.wait(lock, [&] { return sent_ >= target; });
  }

  int64_t FailedFlushes() const { return deliveryState_.FailedCount.load(); }

 private:
  agent::cache::DeliveryEnv env_;
  std::mutex mu_;
  std::condition_variable wake_;
  int64_t sent_ = 0;
  std::shared_ptr<agent::cache::ReceiveData> queue_ = agent::cache::NewReceiveData(20000);
  agent::cache::FileStateMap states_{*env_.clock};
  agent::cache::SpillWriter spill_{env_, states_};
  agent::cache::DeliveryState deliveryState_;
  agent::cache::Flusher flusher_{env_, *queue_, spill_, deliveryState_};
  agent::cache::Consumer consumer_{env_, *queue_, flusher_};
  std::atomic<bool> done_{false};
  std::thread consumerTask_;
};

// The delivery path: a producer puts cycles of values on the send queue, the
// consumer batches them by 1000 and the flush sends each batch with the real
// Update.
void BM_DeliveryPath(benchmark::State& state) {
  ScopedDir dir;
  configure(dir.path + "/data");
  const Batch input = values(20 * kBatch);
  QueueAndFlush path(realEnv());
  for (auto _ : state) {
    path.PutAndWait(input);
  }
  if (path.FailedFlushes() != 0) {
    state.SkipWithError("some flushes failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DeliveryPath)->UseRealTime()->MinTime(3);

// The consumer alone: values from the send queue into batches of 1000, handed
// to a sender that takes them at once.
void BM_QueueToBatch(benchmark::State& state) {
  ScopedDir dir;
  configure(dir.path + "/data");
  const Batch input = values(20 * kBatch);
  agent::cache::DeliveryEnv env = realEnv();
  env.update = [](const Batch&, int) { return agent::Status{}; };
  QueueAndFlush path(env);
  for (auto _ : state) {
    path.PutAndWait(input);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_QueueToBatch)->UseRealTime()->MinTime(2);

// Spill writing: 1000-value batches appended to the current spill file.
void BM_SpillWrite(benchmark::State& state) {
  ScopedDir scoped;
  const std::string& dir = scoped.path;
  configure(dir + "/data");
  auto& env = realEnv();
  agent::cache::FileStateMap states(*env.clock);
  agent::cache::SpillWriter spill(env, states);
  Batch batch = values(kBatch);
  int64_t written = 0;
  for (auto _ : state) {
    written += spill.startToStore(dir + "/data", batch);
  }
  state.SetItemsProcessed(written);
}
BENCHMARK(BM_SpillWrite)->UseRealTime()->MinTime(2);

// Resend reading: a spill file of 100000 values decoded and handed, in chunks
// of 1000, to a sender that takes everything at once.
void BM_ResendRead(benchmark::State& state) {
  ScopedDir scoped;
  const std::string& dir = scoped.path;
  configure(dir + "/data");
  auto env = realEnv();
  int64_t sent = 0;
  env.update = [&](const Batch& b, int) {
    sent += static_cast<int64_t>(b.size());
    return agent::Status{};
  };
  agent::cache::FileStateMap states(*env.clock);
  Batch batch = values(kBatch);
  std::atomic<int64_t> latest{0};
  agent::cache::Resender resender(env, states, latest);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir + "/data");
    const std::string path = dir + "/data/1700000000";
    std::filesystem::create_directories(dir + "/data");
    for (int i = 0; i < 100; ++i) {
      agent::cache::StoreThroughBuff(path, batch, states);
    }
    state.ResumeTiming();
    if (resender.ReadThroughBuff(path, agent::cache::Direction::kPrimary) != agent::cache::FileResult::kDelivered) {
      state.SkipWithError("resend failed");
      break;
    }
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ResendRead)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
