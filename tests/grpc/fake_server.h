/*
 * Serves both gRPC services from one object, so a test can start several servers side by side and
 * ask each what reached it. A handler first stores a copy of its request, then fills the response;
 * in all but StringUpdate the answer or its status comes from an Answer member the test can
 * replace. One mutex covers all the request lists and each Answer has its own, and no handler
 * holds either while it runs a test's function. The accessors return copies, so a test can inspect
 * them while calls are still arriving.
 */
#pragma once

// An in-process transfer and heartbeat server on 127.0.0.1 whose answers the
// test decides, recording every request it receives.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proto/orvane3.grpc.pb.h"

namespace agent::testing {

// One answer of the server. The test sets it, also between calls of a client
// that is still running, while the server's threads read it: each call takes
// a copy under the lock and answers from that.
template <typename T>
class Answer {
 public:
  Answer() = default;
  explicit Answer(T value) : value_(std::move(value)) {}
  // Replaces the answer for calls that have not fetched it yet; a call that already holds its copy
  // finishes with the old one.
  Answer& operator=(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    return *this;
  }
  // Returns by value because a reference would be read after the lock is released, while an
  // assignment may be changing it.
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

// The object must outlive the clients' use of its address, and its port is known once the
// constructor has run.
class FakeServer final : public orvane3::Transfer::Service, public orvane3::HeartBeater::Service {
 public:
  FakeServer() {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, and BuildAndStart writes the choice to port_.
    // Servers in parallel tests therefore do not compete for a fixed number.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    // Both bases derive from the same gRPC service class, so without the cast the conversion to
    // that class would be ambiguous.
    builder.RegisterService(static_cast<orvane3::Transfer::Service*>(this));
    builder.RegisterService(static_cast<orvane3::HeartBeater::Service*>(this));
    server_ = builder.BuildAndStart();
  }
  // Stops the server before any member goes. Members are destroyed in reverse order, so otherwise
  // the request lists and mu_ would be gone while server_ could still run a handler.
  ~FakeServer() override { Stop(); }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Can be called again, or before the destructor, because the reset pointer makes later calls do
  // nothing. The address stays readable afterwards.
  void Stop() {
    if (server_) {
      // A deadline of now cancels calls still in progress instead of waiting for them to end.
      server_->Shutdown(std::chrono::system_clock::now());
      server_.reset();
    }
  }

  // Answers; the defaults count the values and echo the session.
  Answer<std::function<::grpc::Status(const orvane3::TransferRequest&, orvane3::TransferResponse*)>> onUpdate{
      [](const orvane3::TransferRequest& req, orvane3::TransferResponse* rsp) {
        rsp->set_total(req.metricvalues_size());
        rsp->set_sessionid(req.sessionid());
        return ::grpc::Status::OK;
      }};
  Answer<std::function<::grpc::Status(const orvane3::HeartbeatAliveRequest&, orvane3::HeartbeatAliveResponse*)>>
      onAlive{[](const orvane3::HeartbeatAliveRequest& req, orvane3::HeartbeatAliveResponse* rsp) {
        rsp->set_ip(req.ip());
        rsp->set_count(req.count());
        rsp->set_timestamp(req.timestamp());
        return ::grpc::Status::OK;
      }};
  Answer<::grpc::Status> reportVersionStatus{::grpc::Status::OK};
  Answer<orvane3::MonitorItemsResponse> monitorItems;
  Answer<orvane3::KernelLogConfResponse> kernelLogConf;

  std::vector<orvane3::TransferRequest> updates() const { return locked(updates_); }
  std::vector<orvane3::TransferStringRequest> stringUpdates() const { return locked(stringUpdates_); }
  std::vector<orvane3::HeartbeatAliveRequest> alives() const { return locked(alives_); }
  std::vector<orvane3::ReportVersionRequest> versions() const { return locked(versions_); }
  std::vector<orvane3::MonitorItemsRequest> monitorRequests() const { return locked(monitorRequests_); }
  std::vector<orvane3::KernelLogConfRequest> klogRequests() const { return locked(klogRequests_); }
  // Adds all six sizes under one lock, so the total belongs to a single moment; adding up the
  // accessors' results would not give that.
  size_t calls() const {
    std::lock_guard lock(mu_);
    return updates_.size() + stringUpdates_.size() + alives_.size() + versions_.size() + monitorRequests_.size() +
           klogRequests_.size();
  }

  ::grpc::Status Update(::grpc::ServerContext*, const orvane3::TransferRequest* req,
                        orvane3::TransferResponse* rsp) override {
    // Storing comes first, so a request is recorded even when the answer is an error. The lock is
    // released before onUpdate runs, so its function may itself call updates().
    record(updates_, *req);
    return onUpdate.Get()(*req, rsp);
  }
  ::grpc::Status StringUpdate(::grpc::ServerContext*, const orvane3::TransferStringRequest* req,
                              orvane3::TransferStringResponse* rsp) override {
    record(stringUpdates_, *req);
    rsp->set_total(req->metricvalues_size());
    rsp->set_sessionid(req->sessionid());
    return ::grpc::Status::OK;
  }
  ::grpc::Status HeartbeatAlive(::grpc::ServerContext*, const orvane3::HeartbeatAliveRequest* req,
                                orvane3::HeartbeatAliveResponse* rsp) override {
    record(alives_, *req);
    return onAlive.Get()(*req, rsp);
  }
  ::grpc::Status ReportVersion(::grpc::ServerContext*, const orvane3::ReportVersionRequest* req,
                               orvane3::ReportVersionResponse* rsp) override {
    record(versions_, *req);
    rsp->set_sessionid(req->sessionid());
    return reportVersionStatus.Get();
  }
  ::grpc::Status MonitorItems(::grpc::ServerContext*, const orvane3::MonitorItemsRequest* req,
                              orvane3::MonitorItemsResponse* rsp) override {
    record(monitorRequests_, *req);
    *rsp = monitorItems.Get();
    return ::grpc::Status::OK;
  }
  ::grpc::Status KernelLogConf(::grpc::ServerContext*, const orvane3::KernelLogConfRequest* req,
                               orvane3::KernelLogConfResponse* rsp) override {
    record(klogRequests_, *req);
    *rsp = kernelLogConf.Get();
    return ::grpc::Status::OK;
  }

 private:
  template <typename T>
  void record(std::vector<T>& into, const T& req) {
    std::lock_guard lock(mu_);
    into.push_back(req);
  }
  template <typename T>
  std::vector<T> locked(const std::vector<T>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  // Guards the six request lists below. It is mutable because the const accessors lock it.
  mutable std::mutex mu_;
  std::vector<orvane3::TransferRequest> updates_;
  std::vector<orvane3::TransferStringRequest> stringUpdates_;
  std::vector<orvane3::HeartbeatAliveRequest> alives_;
  std::vector<orvane3::ReportVersionRequest> versions_;
  std::vector<orvane3::MonitorItemsRequest> monitorRequests_;
  std::vector<orvane3::KernelLogConfRequest> klogRequests_;
};

}  // namespace agent::testing
