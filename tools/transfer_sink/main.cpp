// transfer-sink: a development server for the agent's transfer and heartbeat
// calls. See Usage() in options.cpp.

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "options.h"
#include "proto/json.h"
#include "proto/name_node.pb.h"
#include "recorder.h"
#include "sink_service.h"
#include "summary.h"
#include "zk_registration.h"

namespace {

using agent::Status;

// Fills `message` from the JSON file at `path`; an empty path leaves it empty.
Status loadJson(const std::string& path, google::protobuf::Message& message) {
  if (path.empty()) {
    return {};
  }
  std::ifstream in(path);
  if (!in) {
    return agent::Error{"cannot read " + path};
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The path is put in front of the parser's message, since two such files can be given.
  if (auto st = agent::proto::FromJson(text.str(), message); !st) {
    return agent::Error{path + ": " + st.error().message};
  }
  return {};
}

// Returns the status it is given, so that main can report and leave in one statement: 2 for
// unusable input, 1 when serving or registering fails.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "transfer-sink: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = agent::sink::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    // An empty message is how ParseOptions reports a request for help: the usage goes to standard
    // output and the exit status is 0.
    if (parsed.error().message.empty()) {
      std::fputs(agent::sink::Usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "transfer-sink: %s\n%s", parsed.error().message.c_str(), agent::sink::Usage().c_str());
    return 2;
  }
  const agent::sink::Options& options = parsed.value();

  // Both answers are loaded before the port opens, so a bad file ends the program before a client
  // can connect.
  orvane3::MonitorItemsResponse monitorItems;
  orvane3::KernelLogConfResponse klog;
  if (auto st = loadJson(options.monitorItems, monitorItems); !st) {
    return fail(2, st.error().message);
  }
  if (auto st = loadJson(options.klog, klog); !st) {
    return fail(2, st.error().message);
  }
  // Declared before the service and the server that use it, and so destroyed after them.
  agent::sink::Recorder recorder;
  if (auto st = recorder.Open(options.record); !st) {
    return fail(2, st.error().message);
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit the signal mask, so this must come before gRPC starts its own. Otherwise a
  // signal could reach one of them and end the process by default, skipping the orderly stop
  // below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<agent::sink::BatchSummary> summary;
  if (options.summary) {
    summary = std::make_unique<agent::sink::BatchSummary>(stdout);
  }
  agent::sink::SinkService service(options, recorder, summary.get(), std::move(monitorItems), std::move(klog));
  int port = 0;
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free one; BuildAndStart stores the port really bound in `port`,
  // which is what gets printed and registered.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), grpc::InsecureServerCredentials(), &port);
  // One object implements both gRPC services; the casts select which of its bases is registered.
  builder.RegisterService(static_cast<orvane3::Transfer::Service*>(&service));
  builder.RegisterService(static_cast<orvane3::HeartBeater::Service*>(&service));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return fail(1, "cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
  std::fprintf(stderr, "transfer-sink listening on 127.0.0.1:%d\n", port);

  std::unique_ptr<agent::sink::ZkRegistration> registration;
  // Registers only once the server listens, so that whoever finds the node can already connect.
  if (!options.registerNodes.empty()) {
    nameservice::NameNodeContent node;
    node.set_ip(options.advertiseIp);
    node.set_port(static_cast<uint32_t>(port));
    registration =
        std::make_unique<agent::sink::ZkRegistration>(options.zk, options.registerNodes, node.SerializeAsString());
    if (auto st = registration->Start(); !st) {
      server->Shutdown(std::chrono::system_clock::now());
      return fail(1, st.error().message);
    }
    for (const auto& path : registration->Paths()) {
      std::fprintf(stderr, "transfer-sink registered %s\n", path.c_str());
    }
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::fprintf(stderr, "transfer-sink stopping on signal %d\n", signal);
  // The order mirrors the start: the registration goes first, so the nodes stop pointing here
  // before the server closes.
  registration.reset();
  // A deadline of now cancels calls still running, such as stalled ones, instead of waiting for
  // them.
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
