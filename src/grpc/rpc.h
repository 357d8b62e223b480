#pragma once

// Pieces shared by the .cpp files that make calls; includes gRPC, so it stays
// out of other headers.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace agent::grpc {

// The error text of a failed call: "rpc error: code = <Code> desc = <message>".
std::string RpcErrorText(const ::grpc::Status& status);

inline Error RpcError(const ::grpc::Status& status) { return Error{RpcErrorText(status)}; }

// Seconds of a configured deadline; 0 or less takes `fallbackSeconds`, since a
// zero deadline would fail every call before it is sent.
std::chrono::system_clock::time_point DeadlineIn(int64_t seconds, int64_t fallbackSeconds);

// Single-line text form of `msg` for log lines, without its "Token" field.
template <typename Message>
std::string TextWithoutToken(Message& msg) {
  std::string token;
  token.swap(*msg.mutable_token());
  std::string text = msg.ShortDebugString();
  token.swap(*msg.mutable_token());
  return text;
}

}  // namespace agent::grpc
