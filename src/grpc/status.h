#pragma once

// The outcome of a remote call, with gRPC's status codes, and the error text
// the log lines and the callers' results carry.

#include <cstdint>
#include <string>

namespace agent::grpc {

// gRPC's status codes, numbered as on the wire ("grpc-status").
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct RpcStatus {
  Code code = Code::kOk;
  std::string message;

  bool ok() const { return code == Code::kOk; }
};

// "Unavailable", "DeadlineExceeded", ...; any number outside the table is
// "Unknown", as for a server that sends a code it made up.
const char* CodeName(Code code);

// The error text of a failed call: "rpc error: code = <Code> desc = <message>".
std::string RpcErrorText(const RpcStatus& status);

}  // namespace agent::grpc
