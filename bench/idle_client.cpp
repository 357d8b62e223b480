// One client process, as the agent holds its connections: a number of
// 1000-value Update calls on one connection, then the connection left idle.
// Prints the process CPU per call, and over the idle period the threads, the
// wake-ups per second (context switches of all threads) and the resident
// memory. Built twice: on the agent's own HTTP/2 client, and on gRPC C++ for
// comparison.
//
//   bench_idle_client_own  host:port [calls] [idle seconds]
//   bench_idle_client_grpc host:port [calls] [idle seconds]

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "proto/orvane3.pb.h"

#ifdef IDLE_CLIENT_GRPC_CPP
#include <grpcpp/grpcpp.h>

#include "proto/orvane3.grpc.pb.h"
#else
#include "grpc/channel.h"
#include "grpc/rpc.h"
#endif

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string statusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream words(line.substr(key.size() + 1));
      std::string value;
      words >> value;
      return value;
    }
  }
  return "0";
}

// Context switches of every thread of the process so far.
long long switches() {
  long long total = 0;
  DIR* dir = opendir("/proc/self/task");
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    const std::string status = std::string("/proc/self/task/") + e->d_name + "/status";
    total += std::stoll(statusField(status, "voluntary_ctxt_switches")) +
             std::stoll(statusField(status, "nonvoluntary_ctxt_switches"));
  }
  closedir(dir);
  return total;
}

orvane3::TransferRequest request() {
  orvane3::TransferRequest req;
  req.set_ip("10.20.30.40");
  req.set_token("0123456789");
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  for (int i = 0; i < 1000; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("cpu.busy");
    v->set_endpoint("10.20.30.40");
    v->set_tags("core=" + std::to_string(i % 64) + ",host=bench");
    v->set_value(i * 0.5);
    v->set_timestamp(1700000000 + i);
    v->set_metrictype("gauge");
    v->set_frequency(60);
  }
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [calls] [idle seconds]\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const int calls = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int idleSeconds = argc > 3 ? std::stoi(argv[3]) : 30;
  const orvane3::TransferRequest req = request();

#ifdef IDLE_CLIENT_GRPC_CPP
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  auto stub = orvane3::Transfer::NewStub(channel);
  auto call = [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    orvane3::TransferResponse rsp;
    return stub->Update(&ctx, req, &rsp).ok();
  };
  const char* client = "gRPC C++";
#else
  auto channel = agent::grpc::Dial(addr, agent::grpc::DialKind::kPooled).value();
  auto call = [&] {
    orvane3::TransferResponse rsp;
    return agent::grpc::UnaryCall(*channel, agent::grpc::kTransferUpdate, req, rsp, agent::grpc::DeadlineIn(10, 10))
        .ok();
  };
  const char* client = "own HTTP/2";
#endif
  if (!call()) {  // connects
    std::fprintf(stderr, "first call failed\n");
    return 1;
  }
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      std::fprintf(stderr, "call %d failed\n", i);
      return 1;
    }
  }
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

  const long long switchesBefore = switches();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  // The sleeping main thread's own wake-up is one switch.
  const long long idleSwitches = switches() - switchesBefore - 1;
  std::printf("%s: %.3f ms CPU and %.3f ms wall per 1000-value call; idle: %s threads, %.2f wake-ups/s, RSS %s kB\n",
              client, cpu * 1000 / calls, wall * 1000 / calls, statusField("/proc/self/status", "Threads").c_str(),
              static_cast<double>(idleSwitches) / idleSeconds, statusField("/proc/self/status", "VmRSS").c_str());
  return 0;
}
