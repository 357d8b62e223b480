/*
 * Turns status codes into names and a failed call's status into one line of error text.
 */
#include "grpc/status.h"

namespace agent::grpc {

const char* CodeName(Code code) {
  // Without a default case, a compiler that checks enum switches can point out an enumerator that
  // has no name yet.
  switch (code) {
    case Code::kOk:
      return "OK";
    // Spelled with one "l", unlike the enumerator; code that matches on the error text depends on
    // it.
    case Code::kCancelled:
      return "Canceled";
    case Code::kUnknown:
      return "Unknown";
    case Code::kInvalidArgument:
      return "InvalidArgument";
    case Code::kDeadlineExceeded:
      return "DeadlineExceeded";
    case Code::kNotFound:
      return "NotFound";
    case Code::kAlreadyExists:
      return "AlreadyExists";
    case Code::kPermissionDenied:
      return "PermissionDenied";
    case Code::kResourceExhausted:
      return "ResourceExhausted";
    case Code::kFailedPrecondition:
      return "FailedPrecondition";
    case Code::kAborted:
      return "Aborted";
    case Code::kOutOfRange:
      return "OutOfRange";
    case Code::kUnimplemented:
      return "Unimplemented";
    case Code::kInternal:
      return "Internal";
    case Code::kUnavailable:
      return "Unavailable";
    case Code::kDataLoss:
      return "DataLoss";
    case Code::kUnauthenticated:
      return "Unauthenticated";
  }
  // Reached by numbers that match no enumerator, such as 17 cast to Code.
  return "Unknown";
}

std::string RpcErrorText(const RpcStatus& status) {
  return std::string("rpc error: code = ") + CodeName(status.code) + " desc = " + status.message;
}

}  // namespace agent::grpc
